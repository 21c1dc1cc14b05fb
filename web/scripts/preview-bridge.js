// A stand-in for the shell's page bridge, for looking at the built pages in an
// ordinary browser: `node scripts/preview.mjs` serves dist/ with this script
// injected. Query parameters pick what to show:
//   setup=1            first-run assistant (onboarding not completed)
//   view=Transcripts   click that sidebar item once loaded
//   phase=listening    play a dictation phase (listening, processing, done, error)
//   debug=1            answer is_debug_build with true
//   step=2             in the assistant, press Continue that many times
//   grant=1            with setup=1: both permissions granted
(function () {
  const q = new URLSearchParams(location.search);
  const listeners = new Map();
  const deliver = (event, payload) => (listeners.get(event) || new Set()).forEach((h) => h(payload));
  const now = Date.now();
  const iso = (msAgo) => new Date(now - msAgo).toISOString().replace("Z", "+00:00");
  const settings = {
    shortcut: "Cmd+L", triggerMode: "toggle", micDeviceId: null, activeModelId: "base.en", insertionMode: "autoPaste",
    transcriptRetention: "indefinite", silenceTimeoutMs: 1200, overlayEnabled: true, launchAtLoginPlaceholder: false,
    onboardingCompleted: q.get("setup") !== "1",
    rules: { removeFillerWords: true, capitalizeSentenceStarts: true, convertPausesToPunctuation: true, normalizeSpaces: false,
      smartNewlineHandling: true, detectSpokenPunctuation: true, spokenFormattingRules: true, selfCorrectionRules: false },
  };
  const catalogue = [
    ["tiny.en", "Tiny (English)", 75, "Fastest", "Basic accuracy"],
    ["base.en", "Base (English)", 142, "Fast", "Good accuracy"],
    ["small.en", "Small (English)", 466, "Balanced", "Better accuracy"],
    ["large-v3-turbo", "Large v3 Turbo", 1450, "Slower", "Best accuracy"],
  ].map(([id, displayName, sizeMb, speedNote, qualityNote]) => ({
    id, displayName, fileName: `ggml-${id}.bin`, sizeMb, speedNote, qualityNote, url: `https://example.invalid/${id}`, sha256: null,
  }));
  let installed = [{ id: "base.en", displayName: "Base (English)", fileName: "ggml-base.en.bin", localPath: "/models/ggml-base.en.bin", sizeBytes: 147951465, isActive: true }];
  let history = [
    { id: "a1", text: "Please move the design review to Thursday afternoon and invite the whole platform team.", createdAt: iso(3600e3), modelId: "base.en", durationMs: 5200 },
    { id: "b2", text: "Shopping list\n- oat milk\n- coffee beans\n- lemons", createdAt: iso(26 * 3600e3), modelId: "base.en", durationMs: 7400 },
    { id: "c3", text: "Draft reply: thanks for the notes, I will go through them tonight and send comments tomorrow morning before standup.", createdAt: iso(9 * 86400e3), modelId: "tiny.en", durationMs: 8100 },
  ];
  const state = {
    settings,
    status: { phase: "ready", message: "Ready" },
    permissions: { microphoneGranted: true, accessibilityGranted: q.get("setup") !== "1" || q.get("grant") === "1" },
    recommendedModels: catalogue,
    installedModels: installed,
    microphones: [{ id: "0:Built-in Microphone", name: "Built-in Microphone", isDefault: true }, { id: "1:USB Headset", name: "USB Headset", isDefault: false }],
    history,
  };
  const handlers = {
    bootstrap_state: () => state,
    is_debug_build: () => q.get("debug") === "1",
    update_settings: ({ patch }) => {
      Object.assign(settings, patch, { rules: Object.assign({}, settings.rules, patch.rules || {}) });
      return JSON.parse(JSON.stringify(settings));
    },
    list_installed_models: () => installed,
    get_permissions_status: () => state.permissions,
    request_permission: ({ kind }) => ({ kind, granted: true }),
    delete_history_entry: ({ id }) => {
      history = history.filter((e) => e.id !== id);
      setTimeout(() => deliver("history://updated", history), 10);
      return null;
    },
    clear_history: () => {
      history = [];
      setTimeout(() => deliver("history://updated", []), 10);
      return null;
    },
  };
  window.tessaroune = {
    invoke: (command, args) => new Promise((resolve, reject) => {
      setTimeout(() => {
        const h = handlers[command];
        try { resolve(h ? h(args || {}) : null); } catch (e) { reject(String(e)); }
      }, 5);
    }),
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    emit: async (event, payload) => deliver(event, payload),
    window: {
      label: "main",
      startDragging: async () => {}, setMinSize: async () => {}, scaleFactor: async () => 1,
      innerSize: async () => ({ width: innerWidth, height: innerHeight }), setSize: async () => {},
    },
    menu: { popup: async () => null },
    app: { name: async () => "Tessaroune", version: async () => "0.1.0" },
  };

  const afterLoad = () => {
    const view = q.get("view");
    if (view) [...document.querySelectorAll(".mac-sidebar-item")].find((b) => b.textContent === view)?.click();
    const steps = Number(q.get("step") || 0);
    for (let i = 0; i < steps; i++)
      setTimeout(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Continue")?.click(), 100 * (i + 1));
    const phase = q.get("phase");
    if (phase === "listening") {
      deliver("dictation://state-changed", { phase, message: "Listening" });
      for (let k = 0; k < 12; k++) deliver("dictation://waveform", Array.from({ length: 20 }, (_, i) => 0.25 + 0.25 * Math.sin(i / 2 + k)));
      deliver("dictation://vad", { heardSpeech: true, speakingNow: false, silenceMs: 800, autoStopInMs: 4200 });
    } else if (phase === "processing") {
      deliver("dictation://state-changed", { phase, message: "Transcribing" });
    } else if (phase === "done") {
      deliver("dictation://final-text", { text: history[0].text, inserted: true });
      deliver("dictation://state-changed", { phase, message: "Done" });
    } else if (phase === "error") {
      deliver("dictation://state-changed", { phase, message: "No microphone found" });
    }
  };
  window.addEventListener("load", () => setTimeout(afterLoad, 300));
})();
