import { useEffect, useState, type ReactNode } from "react";
import { Badge, BrandPill, Button } from "../components";
import { nextSetupModel, scoreText } from "../logic";
import { PRACTICE_PHRASES, practicePhrase, useApp } from "../model";
import { dragFromToolbar } from "../dragging";
import type { PermissionKind } from "../types";

const STEPS = [
  { title: "Permissions", description: "Allow access to your microphone and accessibility features." },
  { title: "Model", description: "Choose a local speech model to download and use." },
  { title: "Practice", description: "Read a short phrase and check how closely it matches." },
];

const quoted = (text: string) => `\u201c${text}\u201d`;

export function SetupAssistant() {
  const { state, ops } = useApp();
  const { permissions, recommendedModels, installedModels, downloadProgress, setupModelId, status, practiceResult, settings } = state;
  const [step, setStep] = useState(0);
  const activeId = settings?.activeModelId ?? null;

  useEffect(() => {
    const next = nextSetupModel(recommendedModels, setupModelId, activeId);
    if (next !== setupModelId) ops.update({ setupModelId: next });
  }, [recommendedModels, setupModelId, activeId, ops]);

  const shownModel = recommendedModels.find((m) => m.id === setupModelId) ?? recommendedModels[0];
  const selectedInstalled = installedModels.find((m) => m.id === setupModelId);
  const selectedProgress = setupModelId !== null ? downloadProgress[setupModelId] : undefined;
  const bothGranted = permissions?.microphoneGranted === true && permissions?.accessibilityGranted === true;
  const modelActive = selectedInstalled?.isActive === true;
  const downloading = selectedProgress !== undefined && !selectedProgress.done;
  const hasResult = practiceResult !== null;
  const complete = (s: number) => (s === 0 && bothGranted) || (s === 1 && modelActive) || (s === 2 && hasResult);
  const phase = status.phase;

  const goTo = (target: number) => {
    if (target <= step || (target === step + 1 && complete(step))) setStep(target);
  };

  const permissionRow = (kind: PermissionKind, title: string, line: string, granted: boolean) => (
    <div className="mac-setup-row" key={kind}>
      <div className="mac-setup-row-text">
        <div className="mac-setup-row-title">{title}</div>
        <div className="mac-setup-row-line">{line}</div>
      </div>
      <div className="mac-setup-row-actions">
        {granted ? <Badge tone="success">Allowed</Badge> : <Badge tone="error">Required</Badge>}
        {!granted && (
          <>
            <Button onClick={() => ops.requestPermission(kind)}>Request</Button>
            <Button onClick={() => ops.openPermissionSettings(kind)}>Open Settings</Button>
          </>
        )}
      </div>
    </div>
  );

  const percent = Math.round((selectedProgress?.progress ?? 0) * 100);
  const chosenPhrase = practicePhrase(state.practicePhraseIndex);

  let panel;
  if (step === 0) {
    panel = (
      <>
        <PanelHead kicker="Step 1" title="Allow access" line="Tessaroune stays local, but it still needs permission to listen and type.">
          {bothGranted ? <Badge tone="success">Ready</Badge> : <Badge>Pending</Badge>}
        </PanelHead>
        {permissionRow("microphone", "Microphone", "Capture audio locally on this computer.", permissions?.microphoneGranted === true)}
        {permissionRow("accessibility", "Accessibility", "Insert dictated text into the active app.", permissions?.accessibilityGranted === true)}
      </>
    );
  } else if (step === 1) {
    panel = (
      <>
        <PanelHead kicker="Step 2" title="Pick a model" line="Start with a local model that balances speed and accuracy for this computer.">
          {modelActive ? <Badge tone="success">Active</Badge> : downloading ? <Badge tone="processing">Downloading</Badge> : <Badge>Choose one</Badge>}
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
                {installed ? (
                  installed.isActive ? <Badge tone="success">Active</Badge> : <Badge>Installed</Badge>
                ) : (
                  <Badge>Available</Badge>
                )}
              </button>
            );
          })}
        </div>
        {shownModel && (
          <div className="mac-setup-row">
            <div className="mac-setup-row-text">
              <div className="mac-setup-row-title">{shownModel.displayName}</div>
              <div className="mac-setup-row-line">
                {shownModel.speedNote} • {shownModel.qualityNote}
              </div>
            </div>
            <div className="mac-setup-row-actions">
              {selectedInstalled ? (
                selectedInstalled.isActive ? (
                  <Badge tone="success">Ready</Badge>
                ) : (
                  <Button variant="primary" onClick={() => ops.activateModel(shownModel.id)}>
                    Use This Model
                  </Button>
                )
              ) : downloading ? (
                <Button onClick={() => ops.cancelModelDownload(shownModel.id)}>Cancel Download</Button>
              ) : (
                <Button variant="primary" onClick={() => ops.startModelDownload(shownModel.id)}>
                  Download Model
                </Button>
              )}
            </div>
          </div>
        )}
        {downloading && (
          <div className="mac-setup-progress">
            <div className="mac-progress-track">
              <div className="mac-progress-fill" style={{ width: `${percent}%` }} />
            </div>
            <div className="mac-setup-row-line">Downloading {percent}%</div>
          </div>
        )}
      </>
    );
  } else {
    panel = (
      <>
        <PanelHead kicker="Step 3" title="Try a phrase" line={"Read one phrase out loud. We\u2019ll compare the result and show how close it was."}>
          {practiceResult ? (
            <Badge tone="success">{scoreText(practiceResult.score)}</Badge>
          ) : phase === "listening" ? (
            <Badge tone="processing">Listening</Badge>
          ) : (
            <Badge>Ready</Badge>
          )}
        </PanelHead>
        <div className="mac-setup-phrases">
          {PRACTICE_PHRASES.map((phrase, index) => (
            <button
              key={phrase}
              type="button"
              className={index === state.practicePhraseIndex ? "mac-setup-phrase mac-setup-phrase--selected" : "mac-setup-phrase"}
              aria-pressed={index === state.practicePhraseIndex}
              onClick={() => ops.update({ practicePhraseIndex: index, practiceResult: null })}
            >
              {quoted(phrase)}
            </button>
          ))}
        </div>
        <div className="mac-practice-card">
          <div className="mac-practice-label">Target phrase</div>
          <div className="mac-practice-target">{quoted(chosenPhrase)}</div>
          {practiceResult ? (
            <>
              <div className="mac-practice-score-row">
                <span className="mac-practice-score">{scoreText(practiceResult.score)}</span>
                {practiceResult.score >= 0.72 ? <Badge tone="success">Great match</Badge> : <Badge>Good enough to continue</Badge>}
              </div>
              <div className="mac-practice-label">What Tessaroune heard</div>
              <div className="mac-practice-heard">{quoted(practiceResult.transcript)}</div>
            </>
          ) : (
            <p className="mac-setup-row-line">Start a short dictation to see how closely the transcription matches.</p>
          )}
        </div>
        <div className="mac-setup-row">
          <div className="mac-setup-row-text">
            <div className="mac-setup-row-title">Practice Dictation</div>
            <div className="mac-setup-row-line">
              {phase === "processing" ? "Checking your phrase..." : "You can repeat the test after changing the phrase or model."}
            </div>
          </div>
          <div className="mac-setup-row-actions">
            <Button
              variant={phase === "listening" ? undefined : "primary"}
              disabled={!bothGranted || !modelActive || phase === "processing"}
              onClick={ops.togglePractice}
            >
              {phase === "listening" ? "Stop Practice" : "Start Practice"}
            </Button>
          </div>
        </div>
      </>
    );
  }

  return (
    <div className="mac-setup-root">
      <header className="mac-setup-toolbar" data-tessaroune-drag-region="" onMouseDown={dragFromToolbar}>
        <BrandPill />
        <Button onClick={() => ops.update({ setupSkipped: true })}>Not Now</Button>
      </header>
      <div className="mac-setup-center">
        <div className="mac-setup-card">
          <div className="mac-setup-header">
            <div className="mac-kicker">Welcome</div>
            <h1 className="mac-page-title">Set up Tessaroune</h1>
            <p className="mac-page-subtitle">A short three-step setup to get local dictation working on this computer.</p>
          </div>
          <div className="mac-stepper" role="tablist" aria-label="Setup steps">
            {STEPS.map((s, index) => {
              const cls = index === step ? "mac-step mac-step--active" : index < step ? "mac-step mac-step--complete" : "mac-step";
              return (
                <button key={s.title} type="button" role="tab" aria-selected={index === step} className={cls} onClick={() => goTo(index)}>
                  <span className="mac-step-index">{index + 1}</span>
                  <span className="mac-step-text">
                    <span className="mac-step-title">{s.title}</span>
                    <span className="mac-step-description">{s.description}</span>
                  </span>
                </button>
              );
            })}
          </div>
          <div className="mac-step-panel" role="tabpanel">
            {panel}
          </div>
          <div className="mac-setup-footer">
            <span className="mac-setup-footer-line">Everything in setup runs locally on your computer.</span>
            <div className="mac-button-row">
              {step > 0 && <Button onClick={() => setStep(step - 1)}>Back</Button>}
              {step < 2 ? (
                <Button variant="primary" disabled={!complete(step)} onClick={() => setStep(step + 1)}>
                  Continue
                </Button>
              ) : (
                <Button variant="primary" disabled={!hasResult} onClick={ops.finishSetup}>
                  Finish Setup
                </Button>
              )}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

function PanelHead({ kicker, title, line, children }: { kicker: string; title: string; line: string; children: ReactNode }) {
  return (
    <div className="mac-step-panel-head">
      <div>
        <div className="mac-kicker">{kicker}</div>
        <h2 className="mac-step-panel-title">{title}</h2>
        <p className="mac-setup-row-line">{line}</p>
      </div>
      {children}
    </div>
  );
}
