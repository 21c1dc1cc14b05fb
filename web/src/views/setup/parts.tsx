// Pieces shared by the steps of the set-up assistant.

import { useId, type ReactNode } from "react";

export const quoted = (text: string) => `\u201c${text}\u201d`;

export function PanelHead({ kicker, title, line, children }: { kicker: string; title: string; line: string; children: ReactNode }) {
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

/** A row of the assistant: title and line at the left, actions at the right. */
export function SetupRow({ title, line, children }: { title: string; line: ReactNode; children: ReactNode }) {
  return (
    <div className="mac-setup-row">
      <div className="mac-setup-row-text">
        <div className="mac-setup-row-title">{title}</div>
        <div className="mac-setup-row-line">{line}</div>
      </div>
      <div className="mac-setup-row-actions">{children}</div>
    </div>
  );
}

export const STEPS = [
  { title: "Permissions", description: "Allow access to your microphone and accessibility features." },
  { title: "Model", description: "Choose a local speech model to download and use." },
  { title: "Practice", description: "Read a short phrase and check how closely it matches." },
];

/**
 * The steps as tabs. Each is named "1. Permissions" and so on, its description
 * read after it: the number, the title and the description never run together.
 */
export function Stepper({ step, onSelect }: { step: number; onSelect: (index: number) => void }) {
  const id = useId();
  return (
    <div className="mac-stepper" role="tablist" aria-label="Setup steps">
      {STEPS.map((s, index) => {
        const cls = index === step ? "mac-step mac-step--active" : index < step ? "mac-step mac-step--complete" : "mac-step";
        const described = `${id}-step${index}`;
        return (
          <button
            key={s.title}
            type="button"
            role="tab"
            aria-selected={index === step}
            aria-label={stepName(index)}
            aria-describedby={described}
            className={cls}
            onClick={() => onSelect(index)}
          >
            <span className="mac-step-index" aria-hidden="true">
              {index + 1}
            </span>
            <span className="mac-step-text">
              <span className="mac-step-title">{s.title}</span>
              <span className="mac-step-description" id={described}>
                {s.description}
              </span>
            </span>
          </button>
        );
      })}
    </div>
  );
}

/** The name of a step as its tab announces it. */
export const stepName = (index: number) => `${index + 1}. ${STEPS[index]?.title ?? ""}`;
