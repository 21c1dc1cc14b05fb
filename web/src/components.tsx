// Small components shared by the pages.

import { useRef, type ReactNode } from "react";
import { useFocusHandOff } from "./focus";
import type { DictationPhase, TriggerMode } from "./types";

export function WindowShell({ children }: { children: ReactNode }) {
  return (
    <div className="mac-app-shell">
      <div className="mac-window">{children}</div>
    </div>
  );
}

/** The application's monogram: a light glyph in a dark disc on a light rounded square. */
export function AppIcon({ size, radius, className }: { size: number; radius: number; className?: string }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 64 64"
      style={{ borderRadius: radius }}
      aria-hidden="true"
      focusable="false"
    >
      <rect x="0" y="0" width="64" height="64" rx="18" fill="#F4F2ED" />
      <rect x="9" y="9" width="46" height="46" rx="14" fill="#111111" />
      <path d="M21 21.5h22v5.2h-8.3V44h-5.4V26.7H21z" fill="#F7F5F0" />
    </svg>
  );
}

export function BrandPill() {
  return (
    <div className="mac-brand-pill">
      <AppIcon size={16} radius={4} className="mac-brand-icon" />
      <span className="mac-brand-name">Tessaroune</span>
    </div>
  );
}

export function FooterPill() {
  return <div className="mac-footer-pill">Private &amp; Offline • Runs 100% locally on your computer</div>;
}

export type BadgeTone = "neutral" | "recording" | "processing" | "success" | "error";

/** A pill; a text that does not fit is cut with an ellipsis and `title` shows it whole. */
export function Badge({ tone = "neutral", children, chip, title }: { tone?: BadgeTone; children: ReactNode; chip?: boolean; title?: string }) {
  return (
    <span className={`${chip ? "mac-chip" : "mac-badge"} mac-tone-${tone}`} title={title}>
      {children}
    </span>
  );
}

export function phaseTone(phase: DictationPhase): BadgeTone {
  switch (phase) {
    case "listening":
      return "recording";
    case "processing":
      return "processing";
    case "done":
      return "success";
    case "error":
      return "error";
    default:
      return "neutral";
  }
}

export function StatusSummary({ phase, message, modelLabel }: { phase: DictationPhase; message: string; modelLabel: string }) {
  const shown = message === "" ? "Ready" : message;
  return (
    <div className="mac-status-summary" aria-live="polite">
      <span className="mac-state-pill">
        <span className={`mac-state-dot mac-state-dot--${phase}`} />
        <span className="mac-state-text" title={shown}>
          {shown}
        </span>
      </span>
      <span className="mac-divider" />
      <span className="mac-summary-model" title={modelLabel}>
        {modelLabel}
      </span>
    </div>
  );
}

export function SettingRow({
  label,
  description,
  control,
  statusChip,
}: {
  label: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
  statusChip?: ReactNode;
}) {
  return (
    <div className="mac-setting-row">
      <div className="mac-setting-text">
        <div className="mac-setting-label">{label}</div>
        {description !== undefined && <div className="mac-setting-description">{description}</div>}
      </div>
      <div className="mac-setting-control">
        {statusChip}
        {control}
      </div>
    </div>
  );
}

export function Group({ title, line, aside, inset, children }: { title?: string; line?: string; aside?: ReactNode; inset?: boolean; children?: ReactNode }) {
  return (
    <section className={inset ? "mac-group mac-group--inset" : "mac-group"} aria-label={title}>
      {title !== undefined && (
        <header className="mac-group-header">
          <div>
            <h2 className="mac-group-title">{title}</h2>
            {line !== undefined && <p className="mac-group-line">{line}</p>}
          </div>
          {aside !== undefined && <div className="mac-group-aside">{aside}</div>}
        </header>
      )}
      {children !== undefined && <div className="mac-group-body">{children}</div>}
    </section>
  );
}

export function ToggleSwitch({ on, onClick, label }: { on: boolean; onClick: () => void; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? "mac-switch mac-switch--on" : "mac-switch"}
      onClick={onClick}
    >
      <span className="mac-switch-thumb" />
    </button>
  );
}

export function TriggerModeControl({ value, onChange }: { value: TriggerMode; onChange: (value: TriggerMode) => void }) {
  const options: Array<[TriggerMode, string]> = [
    ["pushToTalk", "Push to Talk"],
    ["toggle", "Toggle"],
  ];
  return (
    <div className="mac-segmented" role="group" aria-label="Trigger mode">
      {options.map(([option, text]) => (
        <button
          key={option}
          type="button"
          className={value === option ? "mac-segmented-btn mac-segmented-btn--active" : "mac-segmented-btn"}
          aria-pressed={value === option}
          onClick={() => onChange(option)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function EmptyState({ heading, line }: { heading: string; line: string }) {
  return (
    <div className="mac-empty-state">
      <h3 className="mac-empty-heading">{heading}</h3>
      <p className="mac-empty-line">{line}</p>
    </div>
  );
}

/**
 * A push button. One that becomes disabled while it has the focus hands it on:
 * to `focusOnDisable()` when given (the next step's first control, say), else
 * to the nearest control that is enabled.
 */
export function Button({
  children,
  onClick,
  variant,
  disabled,
  label,
  focusOnDisable,
}: {
  children: ReactNode;
  onClick?: () => void;
  variant?: "primary" | "destructive";
  disabled?: boolean;
  label?: string;
  focusOnDisable?: () => HTMLElement | null;
}) {
  const ref = useRef<HTMLButtonElement>(null);
  const handOff = useFocusHandOff(ref, disabled === true, focusOnDisable);
  const cls = variant === "primary" ? "mac-btn mac-btn-primary" : variant === "destructive" ? "mac-btn mac-btn-destructive" : "mac-btn";
  return (
    <button ref={ref} type="button" className={cls} onClick={onClick} disabled={disabled} aria-label={label} {...handOff}>
      {children}
    </button>
  );
}

/** Moves the keyboard focus to an element once it has been drawn. */
export function focusNextFrame(element: () => HTMLElement | null | undefined) {
  const run = () => element()?.focus();
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
  else setTimeout(run, 0);
}
