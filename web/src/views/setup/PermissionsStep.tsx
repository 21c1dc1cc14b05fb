// Step 1 of the set-up assistant: microphone and accessibility.

import { Badge, Button } from "../../components";
import { useApp } from "../../model";
import type { PermissionKind } from "../../types";
import { PanelHead, SetupRow } from "./parts";

export function PermissionsStep({ bothGranted }: { bothGranted: boolean }) {
  const { state, ops } = useApp();
  const { permissions } = state;
  const row = (kind: PermissionKind, title: string, line: string, granted: boolean) => (
    <SetupRow key={kind} title={title} line={line}>
      {granted ? <Badge tone="success">Allowed</Badge> : <Badge tone="error">Required</Badge>}
      {!granted && (
        <>
          <Button onClick={() => ops.requestPermission(kind)}>Request</Button>
          <Button onClick={() => ops.openPermissionSettings(kind)}>Open Settings</Button>
        </>
      )}
    </SetupRow>
  );
  return (
    <>
      <PanelHead kicker="Step 1" title="Allow access" line="Tessaroune stays local, but it still needs permission to listen and type.">
        {bothGranted ? <Badge tone="success">Ready</Badge> : <Badge>Pending</Badge>}
      </PanelHead>
      {row("microphone", "Microphone", "Capture audio locally on this computer.", permissions?.microphoneGranted === true)}
      {row("accessibility", "Accessibility", "Insert dictated text into the active app.", permissions?.accessibilityGranted === true)}
    </>
  );
}
