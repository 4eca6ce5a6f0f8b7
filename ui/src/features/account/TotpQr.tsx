// The QR code of an otpauth address, for an authenticator app to scan.

import { useMemo } from "react";
import { encode } from "uqr";

const CELL = 4;

export function TotpQr({ url }: { url: string }) {
  const qr = useMemo(() => encode(url, { ecc: "M", border: 2 }), [url]);
  const side = qr.size * CELL;
  const path = useMemo(() => {
    const parts: string[] = [];
    qr.data.forEach((row, y) =>
      row.forEach((dark, x) => {
        if (dark) parts.push(`M${x * CELL} ${y * CELL}h${CELL}v${CELL}h-${CELL}z`);
      }),
    );
    return parts.join("");
  }, [qr]);
  return (
    <svg role="img" aria-label="Authenticator QR code" data-testid="totp-qr" width={side} height={side} viewBox={`0 0 ${side} ${side}`} shapeRendering="crispEdges">
      <rect width={side} height={side} fill="#fff" />
      <path d={path} fill="#111" />
    </svg>
  );
}
