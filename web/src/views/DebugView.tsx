import { Button, Group } from "../components";
import { useApp } from "../model";

const SIMULATED = [
  ["ready", "Ready"],
  ["listening", "Listening"],
  ["processing", "Processing"],
  ["done", "Done"],
  ["error", "Error"],
] as const;

const localTime = (timestamp: string) => {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? timestamp : d.toLocaleTimeString();
};

const levelClass = (level: string) =>
  level === "error" || level === "warn" || level === "info" ? `mac-log-level mac-log-level--${level}` : "mac-log-level";

export function DebugView() {
  const { state, ops } = useApp();
  const log = state.sessionLog;
  return (
    <div className="mac-view">
      <Group title="Overlay Simulator" line="Preview the overlay states without starting dictation.">
        <div className="mac-group-pad mac-button-row">
          {SIMULATED.map(([phase, text]) => (
            <Button key={phase} variant={phase === "error" ? "destructive" : undefined} onClick={() => ops.simulate(phase)}>
              {text}
            </Button>
          ))}
        </div>
      </Group>
      <Group title="Setup Assistant" line="Re-open the first-run onboarding flow for visual checks.">
        <div className="mac-group-pad mac-button-row">
          <Button onClick={ops.openSetup}>Reopen Setup Wizard</Button>
        </div>
      </Group>
      <Group
        title="Session Log"
        line="Frontend and backend events captured for this run."
        aside={<span className="mac-group-note">{log.length} entries</span>}
      >
        <div className="mac-log-console">
          {log.length === 0 ? (
            <p className="mac-log-empty">No debug logs yet. Start dictation or use the simulator above.</p>
          ) : (
            log.map((entry) => (
              <div className="mac-log-row" key={entry.id} data-log-id={entry.id}>
                <div className="mac-log-head">
                  <span className={levelClass(entry.level)}>{entry.level}</span>
                  <span className="mac-log-scope">{entry.scope}</span>
                  <span className="mac-log-time">{localTime(entry.timestamp)}</span>
                </div>
                <div className="mac-log-message">{entry.message}</div>
              </div>
            ))
          )}
        </div>
      </Group>
    </div>
  );
}

export function DebugToolbar() {
  const { ops } = useApp();
  return <Button onClick={ops.clearLog}>Clear Log</Button>;
}
