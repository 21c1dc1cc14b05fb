// Step 1 of the set-up assistant: microphone and accessibility.

import { useState, type ReactNode } from "react";
import { Badge, Button } from "../../components";
import { useApp } from "../../model";
import { INSERTION_HELP, missingForInsertion, settingsFailureText } from "../permissionTexts";
import { PanelHead, SetupRow } from "./parts";

export function PermissionsStep({ bothGranted }: { bothGranted: boolean }) {
  const { state, ops } = useApp();
  const { permissions, settingsFailure } = state;
  const [helpShown, setHelpShown] = useState(false);
  const micGranted = permissions?.microphoneGranted === true;
  const axGranted = permissions?.accessibilityGranted === true;
  const badge = (granted: boolean) => (granted ? <Badge tone="success">Allowed</Badge> : <Badge tone="error">Required</Badge>);

  // An "Open Settings" that opened nothing says why where its notes were.
  const micFailure = settingsFailure?.kind === "microphone" ? settingsFailureText(settingsFailure.message) : null;
  const micLine: ReactNode = micFailure ? (
    <span className="mac-setup-row-error" role="alert" title={micFailure}>
      {micFailure}
    </span>
  ) : (
    "Capture audio locally on this computer."
  );
  // No settings page provides insertion on Linux: the step says what does, as the Permissions view does.
  const missing = missingForInsertion(permissions?.accessibilityMissing);
  const axLine = "Insert dictated text into the active app." + (missing !== "" ? ` ${missing}` : "");

  return (
    <>
      <PanelHead kicker="Step 1" title="Allow access" line="Tessaroune stays local, but it still needs permission to listen and type.">
        {bothGranted ? <Badge tone="success">Ready</Badge> : <Badge>Pending</Badge>}
      </PanelHead>
      <SetupRow title="Microphone" line={micLine}>
        {badge(micGranted)}
        {!micGranted && (
          <>
            <Button onClick={() => ops.requestPermission("microphone")}>Request</Button>
            <Button onClick={() => ops.openPermissionSettings("microphone")}>Open Settings</Button>
          </>
        )}
      </SetupRow>
      <SetupRow title="Accessibility" line={axLine}>
        {badge(axGranted)}
        {!axGranted && (
          <>
            <Button onClick={() => ops.requestPermission("accessibility")}>Request</Button>
            <Button onClick={() => setHelpShown((shown) => !shown)}>How to Fix</Button>
          </>
        )}
      </SetupRow>
      {helpShown && !axGranted && (
        <p className="mac-setup-row-line" role="note">
          {INSERTION_HELP}
        </p>
      )}
    </>
  );
}
