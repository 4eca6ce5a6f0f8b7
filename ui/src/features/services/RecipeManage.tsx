// The card of a recipe-only tile: its probed state, install / re-run / uninstall, and its panel.

import { useState } from "react";
import { Download, RotateCw, Trash2 } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { Button } from "@/components/ui/Button";
import { Badge, Tooltip } from "@/components/ui/controls";
import type { ServiceAction } from "@/types/ipc";
import { startServiceRun } from "./actions";
import type { ServiceDefinition } from "./catalog";
import { PluginPanel } from "./PluginPanel";
import { probesById, probesKey, recipeById, STATE_LABEL, STATE_TONE, useProbes, useRecipeCatalogue } from "./queries";

export function RecipeManage({ sessionId, tile }: { sessionId: string; tile: ServiceDefinition }) {
  const probes = useProbes(sessionId);
  const catalogue = useRecipeCatalogue();
  const queryClient = useQueryClient();
  const [starting, setStarting] = useState(false);
  const recipeId = tile.recipeId ?? tile.id;
  const probe = probesById(probes.data).get(recipeId);
  const recipe = recipeById(catalogue.data, recipeId);
  // Without a loaded probe the recipe counts as missing.
  const state = probe?.state ?? "missing";

  const act = async (action: ServiceAction) => {
    setStarting(true);
    try {
      await startServiceRun(sessionId, recipeId, action, tile.name);
      void queryClient.refetchQueries({ queryKey: probesKey(sessionId) });
    } finally {
      setStarting(false);
    }
  };

  return (
    <div className="k-recipe-manage" data-testid="recipe-manage">
      <div className="k-recipe-card">
        <div className="k-recipe-card-head">
          <span className="k-recipe-card-name">{tile.name}</span>
          <Badge tone={STATE_TONE[state]}>
            <span data-testid="recipe-state">{STATE_LABEL[state]}</span>
          </Badge>
          <span className="k-grow" />
          {recipe ? (
            <span className="k-recipe-card-actions">
              {state === "missing" && recipe.hasInstall ? (
                <Button size="sm" variant="primary" disabled={starting} data-testid="recipe-install" onClick={() => void act("install")}>
                  <Download size={14} /> Install
                </Button>
              ) : null}
              {state !== "missing" && recipe.hasInstall ? (
                <Tooltip content="Re-run install">
                  <Button size="icon-sm" variant="ghost" aria-label="Re-run install" disabled={starting} data-testid="recipe-rerun" onClick={() => void act("install")}>
                    <RotateCw size={14} />
                  </Button>
                </Tooltip>
              ) : null}
              {state !== "missing" && recipe.hasUninstall ? (
                <Tooltip content="Uninstall">
                  <Button size="icon-sm" variant="ghost" aria-label="Uninstall" disabled={starting} data-testid="recipe-uninstall" onClick={() => void act("uninstall")}>
                    <Trash2 size={14} />
                  </Button>
                </Tooltip>
              ) : null}
            </span>
          ) : null}
        </div>
        <div className="k-recipe-card-summary">{tile.summary}</div>
        {recipe?.summary ? <div className="k-recipe-card-recipe-summary">{recipe.summary}</div> : null}
        {probe?.detectOutput ? (
          <pre className="k-recipe-card-detect" data-testid="recipe-detect">
            {probe.detectOutput}
          </pre>
        ) : null}
      </div>
      {recipe?.hasPanel ? (
        <>
          <p className="k-recipe-note">Sandboxed plugin panel (scripts only; host bridge: probe / install / uninstall).</p>
          <PluginPanel sessionId={sessionId} recipeId={recipeId} />
        </>
      ) : (
        <p className="k-recipe-note">Kavrin installs and removes this package. Open a terminal for day-to-day configuration.</p>
      )}
    </div>
  );
}
