// The data tab: PostgreSQL or Redis, one panel at a time; switching removes the other with its state.

import { useState } from "react";
import { Button } from "@/components/ui/Button";
import { PostgresPanel } from "./PostgresPanel";
import { RedisPanel } from "./RedisPanel";
import "../tabs.css";

export type DataSub = "postgres" | "redis";

export function DataTab({ sessionId, initialSub = "postgres" }: { sessionId: string; initialSub?: DataSub }) {
  const [sub, setSub] = useState<DataSub>(initialSub);
  return (
    <div className="k-svc k-data-tab" data-testid="data-tab">
      <div className="k-svc-subtabs" role="tablist">
        <Button size="sm" role="tab" aria-selected={sub === "postgres"} variant={sub === "postgres" ? "primary" : "ghost"} onClick={() => setSub("postgres")}>
          PostgreSQL
        </Button>
        <Button size="sm" role="tab" aria-selected={sub === "redis"} variant={sub === "redis" ? "primary" : "ghost"} onClick={() => setSub("redis")}>
          Redis
        </Button>
      </div>
      {sub === "postgres" ? <PostgresPanel sessionId={sessionId} /> : <RedisPanel sessionId={sessionId} />}
    </div>
  );
}
