// Root of the main window: start-up screens, the set-up assistant or the main
// layout with toolbar, sidebar, content panel and footer.

import { useEffect, type KeyboardEvent, type ReactNode } from "react";
import { currentWindow } from "./bridge";
import { BrandPill, FooterPill, StatusSummary, WindowShell } from "./components";
import { dragFromToolbar } from "./dragging";
import { activeModelLabel, layoutCancelsKey } from "./logic";
import { AppContext, useApp, useAppModel, type AppModelState } from "./model";
import type { ViewId } from "./types";
import { DebugToolbar, DebugView } from "./views/DebugView";
import { DictationToolbar, DictationView } from "./views/DictationView";
import { InputView } from "./views/InputView";
import { ModelsToolbar, ModelsView } from "./views/ModelsView";
import { GeneralView, PermissionsView, RulesView } from "./views/SettingsViews";
import { SetupAssistant } from "./views/SetupAssistant";
import { TranscriptsToolbar, TranscriptsView } from "./views/TranscriptsView";

interface ViewInfo {
  id: ViewId;
  label: string;
  title: string;
  subtitle: string;
}

export const VIEWS: Record<ViewId, ViewInfo> = {
  dictation: { id: "dictation", label: "Dictation", title: "Dictation", subtitle: "Local transcription into the active app" },
  transcripts: { id: "transcripts", label: "Transcripts", title: "Transcripts", subtitle: "Recent local transcripts stored on this computer" },
  input: { id: "input", label: "Input", title: "Input", subtitle: "Shortcut, trigger mode, and microphone source" },
  models: { id: "models", label: "Models", title: "Models", subtitle: "Manage on-device speech models" },
  permissions: { id: "permissions", label: "Permissions", title: "Permissions", subtitle: "Review required system access" },
  general: { id: "general", label: "General", title: "General", subtitle: "Default behavior and retention preferences" },
  rules: { id: "rules", label: "Rules", title: "Rules", subtitle: "Optional cleanup and spoken formatting behavior" },
  debug: { id: "debug", label: "Debug", title: "Debug", subtitle: "Overlay simulation and session logs" },
};

const GROUPS: Array<{ title: string; items: ViewId[]; debugOnly?: boolean }> = [
  { title: "Library", items: ["dictation", "transcripts"] },
  { title: "Settings", items: ["input", "models", "permissions", "general", "rules"] },
  { title: "Development", items: ["debug"], debugOnly: true },
];

export function showSetupOf(state: AppModelState): boolean {
  return state.settings !== null && state.permissions !== null && !state.setupSkipped && !state.settings.onboardingCompleted;
}

async function applyMinimumSize(showSetup: boolean) {
  if (!showSetup) {
    await currentWindow.setMinSize(760, 620).catch(() => undefined);
    return;
  }
  await currentWindow.setMinSize(960, 820).catch(() => undefined);
  try {
    const scale = await currentWindow.scaleFactor();
    const inner = await currentWindow.innerSize();
    const factor = scale > 0 ? scale : 1;
    await currentWindow.setSize(Math.max(inner.width / factor, 960), Math.max(inner.height / factor, 820));
  } catch {
    // the window keeps its size
  }
}

export function SettingsApp() {
  const model = useAppModel();
  const { state } = model;
  const showSetup = showSetupOf(state);

  useEffect(() => {
    void applyMinimumSize(showSetup);
  }, [showSetup]);

  let screen: ReactNode;
  if (state.isLoading) screen = <div className="mac-loading-state">Loading Tessaroune...</div>;
  else if (state.fatalError !== null) screen = <div className="mac-loading-state mac-loading-state--error">Error: {state.fatalError}</div>;
  else if (state.settings === null || state.permissions === null) screen = <div className="mac-loading-state">Missing app state</div>;
  else if (showSetup) screen = <SetupAssistant />;
  else screen = <MainLayout />;

  return (
    <AppContext.Provider value={model}>
      <WindowShell>{screen}</WindowShell>
    </AppContext.Provider>
  );
}

function ToolbarActions({ view }: { view: ViewId }) {
  const { state } = useApp();
  const summary = (
    <StatusSummary phase={state.status.phase} message={state.status.message} modelLabel={activeModelLabel(state.settings, state.installedModels)} />
  );
  switch (view) {
    case "dictation":
      return <DictationToolbar summary={summary} />;
    case "transcripts":
      return <TranscriptsToolbar />;
    case "models":
      return <ModelsToolbar />;
    case "debug":
      return <DebugToolbar />;
    case "input":
    case "permissions":
    case "general":
    case "rules":
      return summary;
    default:
      return null;
  }
}

function ViewContent({ view }: { view: ViewId }) {
  switch (view) {
    case "dictation":
      return <DictationView />;
    case "transcripts":
      return <TranscriptsView />;
    case "input":
      return <InputView />;
    case "models":
      return <ModelsView />;
    case "permissions":
      return <PermissionsView />;
    case "general":
      return <GeneralView />;
    case "rules":
      return <RulesView />;
    case "debug":
      return <DebugView />;
    default:
      return null;
  }
}

function MainLayout() {
  const { state, ops } = useApp();
  const view = state.activeView;
  const info = VIEWS[view] as ViewInfo | undefined;
  const listLayout = view === "transcripts" || view === "models";

  const onKeyDownCapture = (event: KeyboardEvent) => {
    const native = event.nativeEvent;
    const cancel = layoutCancelsKey({
      key: event.key,
      defaultPrevented: event.defaultPrevented,
      isComposing: native.isComposing,
      target: event.target,
      metaKey: event.metaKey,
      ctrlKey: event.ctrlKey,
      altKey: event.altKey,
      repeat: event.repeat,
    });
    if (cancel) event.preventDefault();
  };

  return (
    <div className="mac-main" onKeyDownCapture={onKeyDownCapture}>
      <header className="mac-toolbar" data-tessaroune-drag-region="" onMouseDown={dragFromToolbar}>
        <div className="mac-toolbar-titles">
          <div className="mac-toolbar-title">{info?.title ?? ""}</div>
          <div className="mac-toolbar-subtitle">{info?.subtitle ?? ""}</div>
        </div>
        <div className="mac-toolbar-spacer" />
        <div className="mac-toolbar-actions">
          <ToolbarActions view={view} />
        </div>
      </header>
      <div className="mac-body">
        <nav className="mac-sidebar" aria-label="Sections">
          <BrandPill />
          {GROUPS.filter((g) => !g.debugOnly || state.isDebugBuild).map((group) => (
            <div className="mac-sidebar-group" key={group.title}>
              <div className="mac-sidebar-group-title">{group.title}</div>
              {group.items.map((id) => (
                <button
                  key={id}
                  type="button"
                  className={id === view ? "mac-sidebar-item mac-sidebar-item--selected" : "mac-sidebar-item"}
                  aria-current={id === view ? "page" : undefined}
                  onClick={() => ops.update({ activeView: id })}
                >
                  {VIEWS[id].label}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <main className="mac-content-panel">
          <div className={listLayout ? "mac-content-scroll mac-content-scroll--flush" : "mac-content-scroll"}>
            <ViewContent view={view} />
          </div>
        </main>
      </div>
      <footer className="mac-footer-strip">
        <FooterPill />
      </footer>
    </div>
  );
}
