// Step 2 of the set-up assistant: choose, download and activate a model.

import type { ReactNode } from "react";
import { Badge, Button } from "../../components";
import { useApp } from "../../model";
import { PanelHead, SetupRow } from "./parts";

/** How the selected model's last download ended, when it ended without the file. */
export function downloadOutcome(error: string | null | undefined): "failed" | "cancelled" | null {
  if (error === null || error === undefined) return null;
  return error === "Cancelled" ? "cancelled" : "failed";
}

/** Scrolls the step's panel, where it must, so that the element shows whole. */
function revealInPanel(element: HTMLElement | null) {
  if (element && typeof element.scrollIntoView === "function") element.scrollIntoView({ block: "nearest" });
}

export function ModelStep() {
  const { state, ops } = useApp();
  const { recommendedModels, installedModels, downloadProgress, setupModelId } = state;
  const shownModel = recommendedModels.find((m) => m.id === setupModelId) ?? recommendedModels[0];
  const selectedInstalled = installedModels.find((m) => m.id === setupModelId);
  const selectedProgress = setupModelId !== null ? downloadProgress[setupModelId] : undefined;
  const modelActive = selectedInstalled?.isActive === true;
  const downloading = selectedProgress !== undefined && !selectedProgress.done;
  // A failed or cancelled download leaves the model not installed; say so until it is tried again.
  const outcome = !selectedInstalled && !downloading ? downloadOutcome(selectedProgress?.error) : null;
  const percent = Math.round((selectedProgress?.progress ?? 0) * 100);

  let badge;
  if (modelActive) badge = <Badge tone="success">Active</Badge>;
  else if (downloading) badge = <Badge tone="processing">Downloading</Badge>;
  else if (outcome === "failed") badge = <Badge tone="error">Download failed</Badge>;
  else badge = <Badge>Choose one</Badge>;

  let action;
  if (!shownModel) action = null;
  else if (selectedInstalled)
    action = selectedInstalled.isActive ? (
      <Badge tone="success">Ready</Badge>
    ) : (
      <Button variant="primary" onClick={() => ops.activateModel(shownModel.id)}>
        Use This Model
      </Button>
    );
  else if (downloading) action = <Button onClick={() => ops.cancelModelDownload(shownModel.id)}>Cancel Download</Button>;
  else
    action = (
      <Button variant="primary" onClick={() => ops.startModelDownload(shownModel.id)}>
        {outcome === "failed" ? "Try Again" : "Download Model"}
      </Button>
    );

  // The download's progress, or how it ended, takes the place of the model's
  // notes (shown in its row above), beside Cancel Download or Try Again: the
  // step keeps its height whatever the download does, and so its panel needs
  // no scroll bar and Back and Continue stay in the window. A long error
  // shows two lines, and whole on hover.
  const failure = `The download failed: ${selectedProgress?.error ?? ""}`;
  let rowLine: ReactNode = shownModel ? `${shownModel.speedNote} • ${shownModel.qualityNote}` : "";
  if (downloading)
    rowLine = (
      <span className="mac-setup-progress">
        <span className="mac-progress-track">
          <span className="mac-progress-fill" style={{ width: `${percent}%` }} />
        </span>
        <span className="mac-setup-progress-text">Downloading {percent}%</span>
      </span>
    );
  else if (outcome === "failed")
    rowLine = (
      <span className="mac-setup-row-error" role="alert" title={failure} ref={revealInPanel}>
        {failure}
      </span>
    );
  else if (outcome === "cancelled") rowLine = "The download was cancelled.";

  return (
    <>
      <PanelHead kicker="Step 2" title="Pick a model" line="Start with a local model that balances speed and accuracy for this computer.">
        {badge}
      </PanelHead>
      <div className="mac-setup-models">
        {recommendedModels.map((m) => {
          const installed = installedModels.find((i) => i.id === m.id);
          return (
            <button
              key={m.id}
              type="button"
              className={m.id === setupModelId ? "mac-setup-model mac-setup-model--selected" : "mac-setup-model"}
              aria-pressed={m.id === setupModelId}
              onClick={() => ops.update({ setupModelId: m.id, practiceResult: null })}
            >
              <span className="mac-setup-model-text">
                <span className="mac-setup-row-title">{m.displayName}</span>
                <span className="mac-setup-row-line">
                  {m.speedNote} • {m.qualityNote} • {m.sizeMb} MB
                </span>
              </span>
              {installed ? installed.isActive ? <Badge tone="success">Active</Badge> : <Badge>Installed</Badge> : <Badge>Available</Badge>}
            </button>
          );
        })}
      </div>
      {shownModel && (
        <SetupRow title={shownModel.displayName} line={rowLine}>
          {action}
        </SetupRow>
      )}
    </>
  );
}
