// Operations that link the page to the core: start-up, settings, dictation,
// models and permissions.

import { errorText, invoke } from "../bridge";
import { describeValue } from "../logic";
import type {
  BootstrapState,
  DictationStatus,
  InstalledModel,
  PermissionKind,
  PermissionsStatus,
  RulesPatch,
  Settings,
  SettingsPatch,
} from "../types";
import { isObject, listOf } from "./state";
import { failureText, ignore, type Store } from "./store";

/** The first wait before a refused snapshot is asked for again, and the longest. */
export const STARTUP_RETRY_FIRST_MS = 1000;
export const STARTUP_RETRY_MAX_MS = 8000;

export function createCoreOps({ update, live, addSessionLog }: Store) {
  // The state events, once one has come, say the status from then on: each
  // one the core sends after it comes too, in order. A snapshot answered
  // after one of them may have read the status before it (its other parts
  // take a while on a slow sound server), so its status is then left out.
  let statusFromEvents = false;
  const statusChanged = () => {
    statusFromEvents = true;
  };

  const applyBootstrap = (reply: unknown) => {
    if (!isObject(reply)) throw new Error("the start-up state is not an object");
    const b = reply as Partial<BootstrapState>;
    const status: DictationStatus = isObject(b.status) ? (b.status as DictationStatus) : { phase: "ready", message: "Ready" };
    update({
      settings: isObject(b.settings) ? (b.settings as Settings) : null,
      ...(statusFromEvents ? {} : { status }),
      permissions: isObject(b.permissions) ? (b.permissions as PermissionsStatus) : null,
      recommendedModels: listOf(b.recommendedModels),
      installedModels: listOf(b.installedModels),
      microphones: listOf(b.microphones),
      history: listOf(b.history),
    });
  };

  // A snapshot the core refused (a sound server that does not answer yet, say)
  // is asked for again while the error shows: the page comes back by itself
  // once every part of it can be read. The waits grow to a few seconds.
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let run = 0; // the start-up whose retries may still run; stopping moves it on
  const retryDelayMs = (failures: number) => Math.min(STARTUP_RETRY_FIRST_MS * 2 ** (failures - 1), STARTUP_RETRY_MAX_MS);

  const loadSnapshot = async (mine: number, failures: number): Promise<void> => {
    try {
      const reply = await invoke<BootstrapState>("bootstrap_state");
      applyBootstrap(reply);
      if (failures > 0) update({ fatalError: null });
      let debug = false;
      try {
        debug = (await invoke("is_debug_build")) === true;
      } catch {
        debug = false;
      }
      update({ isDebugBuild: debug });
      addSessionLog("info", "app", "bootstrap completed");
    } catch (error) {
      // Logged once: the same refusal every few seconds says nothing new.
      if (failures === 0) addSessionLog("error", "app", `bootstrap failed: ${failureText(error)}`);
      update({ fatalError: errorText(error) });
      if (mine !== run) return;
      retryTimer = setTimeout(() => {
        retryTimer = null;
        void loadSnapshot(mine, failures + 1).catch(() => update({ fatalError: "Failed to initialize Tessaroune" }));
      }, retryDelayMs(failures + 1));
    }
  };

  const startUp = async () => {
    const mine = ++run;
    try {
      await loadSnapshot(mine, 0);
    } catch {
      update({ fatalError: "Failed to initialize Tessaroune" });
    } finally {
      update({ isLoading: false });
    }
  };

  /** Ends the retries of a refused snapshot (the page goes away). */
  const stopStartUp = () => {
    run++;
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = null;
  };

  const refreshInstalledModels = () =>
    invoke<InstalledModel[]>("list_installed_models").then((reply) => {
      const list = listOf<InstalledModel>(reply);
      update({ installedModels: list });
      addSessionLog("debug", "models", `installed models refreshed (${list.length})`);
    }, ignore);

  const refreshPermissions = () =>
    invoke<PermissionsStatus>("get_permissions_status").then((reply) => {
      update({ permissions: reply });
      addSessionLog(
        "debug",
        "permissions",
        `permissions refreshed (mic=${reply.microphoneGranted}, accessibility=${reply.accessibilityGranted})`,
      );
    }, ignore);

  /** Sends a patch; the settings change only with the reply. A failure goes back to the caller. */
  const patchSettings = async (patch: SettingsPatch): Promise<Settings> => {
    addSessionLog("debug", "settings", `update requested ${describeValue(patch)}`);
    const reply = await invoke<Settings>("update_settings", { patch });
    update({ settings: reply });
    addSessionLog("info", "settings", "settings updated");
    return reply;
  };
  const patchQuietly = (patch: SettingsPatch) => {
    patchSettings(patch).catch(ignore);
  };
  const patchRules = (rules: RulesPatch) => patchQuietly({ rules });

  const saveShortcut = (text: string) => {
    const settings = live.current.settings;
    if (!settings) return;
    const remembered = settings.shortcut;
    update((s) => (s.settings ? { settings: { ...s.settings, shortcut: text } } : {}));
    patchSettings({ shortcut: text }).then(
      () => update({ isRecordingShortcut: false, shortcutDraft: null }),
      () =>
        update((s) => ({
          settings: s.settings ? { ...s.settings, shortcut: remembered } : s.settings,
          shortcutDraft: "Invalid shortcut",
        })),
    );
  };

  const startManualDictation = () => {
    addSessionLog("info", "dictation", "manual start requested");
    invoke("start_dictation", { trigger: "manual" }).catch(ignore);
  };
  const stopManualDictation = () => {
    addSessionLog("info", "dictation", "manual stop requested");
    invoke("stop_dictation").catch(ignore);
  };
  const toggleDictation = () => {
    const phase = live.current.status.phase;
    if (phase === "listening") stopManualDictation();
    else if (phase !== "processing") startManualDictation();
  };

  const startModelDownload = (id: string) => {
    addSessionLog("info", "models", `download requested for ${id}`);
    invoke("download_model", { modelId: id }).catch(ignore);
  };
  const cancelModelDownload = (id: string) => {
    addSessionLog("warn", "models", `download cancelled for ${id}`);
    invoke("cancel_model_download", { modelId: id }).catch(ignore);
  };
  const deleteModel = (id: string) => {
    addSessionLog("warn", "models", `delete requested for ${id}`);
    invoke("delete_model", { modelId: id }).then(() => refreshInstalledModels(), ignore);
  };
  const activateModel = (id: string) => {
    addSessionLog("info", "models", `set active model ${id}`);
    invoke("set_active_model", { modelId: id }).then(async () => {
      await refreshInstalledModels();
      update((s) => (s.settings ? { settings: { ...s.settings, activeModelId: id } } : {}));
    }, ignore);
  };

  const requestPermission = (kind: PermissionKind) => {
    addSessionLog("info", "permissions", `permission request opened for ${kind}`);
    invoke("request_permission", { kind }).then(() => refreshPermissions(), ignore);
  };
  const openPermissionSettings = (kind: PermissionKind) => {
    addSessionLog("info", "permissions", `opening system settings for ${kind}`);
    update({ settingsFailure: null });
    invoke("open_permission_settings", { kind }).catch((error) => {
      addSessionLog("error", "permissions", `opening system settings for ${kind} failed: ${failureText(error)}`);
      update({ settingsFailure: { kind, message: errorText(error) } });
    });
  };

  return {
    statusChanged,
    startUp,
    stopStartUp,
    refreshInstalledModels,
    refreshPermissions,
    patchSettings,
    patchQuietly,
    patchRules,
    saveShortcut,
    startManualDictation,
    stopManualDictation,
    toggleDictation,
    startModelDownload,
    cancelModelDownload,
    deleteModel,
    activateModel,
    requestPermission,
    openPermissionSettings,
  };
}

export type CoreOps = ReturnType<typeof createCoreOps>;
