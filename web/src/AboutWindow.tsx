// The About page: icon, name, version and three tabs. It asks the shell only for
// the application's name and version and keeps its own texts when refused.

import { useEffect, useState } from "react";
import { appInfo } from "./bridge";
import { AppIcon } from "./components";

type Tab = "overview" | "credits" | "licenses";

interface Row {
  name: string;
  note: string;
  meta: string;
}

export const CREDITS: Row[] = [
  { name: "GTK, WebKitGTK and C++20", note: "Desktop shell, native integrations, and local orchestration.", meta: "Core runtime" },
  { name: "React and TypeScript", note: "Application interface and local state management.", meta: "Frontend" },
  { name: "whisper.cpp and whisper-cli", note: "On-device speech recognition and local model execution.", meta: "Speech engine" },
  { name: "PulseAudio, X11 and XTest", note: "Microphone capture, hotkeys, and focused-app text insertion.", meta: "Input pipeline" },
];

export const LICENSES: Row[] = [
  { name: "Tessaroune", note: "This build bundles local speech runtime components for on-device transcription.", meta: "Project distribution" },
  { name: "GTK and WebKitGTK", note: "LGPL-2.1-or-later", meta: "Open source" },
  { name: "React", note: "MIT", meta: "Open source" },
  { name: "whisper.cpp", note: "MIT", meta: "Open source" },
  { name: "whisper-cli", note: "MIT", meta: "Open source" },
];

const TABS: Array<[Tab, string]> = [
  ["overview", "Overview"],
  ["credits", "Credits"],
  ["licenses", "Licenses"],
];

function Rows({ rows }: { rows: Row[] }) {
  return (
    <div className="about-rows">
      {rows.map((row) => (
        <div className="about-row" key={row.name}>
          <div className="about-row-text">
            <div className="about-row-name">{row.name}</div>
            <div className="about-row-note">{row.note}</div>
          </div>
          <div className="about-row-meta">{row.meta}</div>
        </div>
      ))}
    </div>
  );
}

export function AboutWindow() {
  const [name, setName] = useState("Tessaroune");
  const [version, setVersion] = useState("0.1.0");
  const [tab, setTab] = useState<Tab>("overview");

  useEffect(() => {
    let active = true;
    appInfo.name().then((n) => active && typeof n === "string" && setName(n), () => undefined);
    appInfo.version().then((v) => active && typeof v === "string" && setVersion(v), () => undefined);
    return () => {
      active = false;
    };
  }, []);

  return (
    <div className="about-window">
      <div className="about-card">
        <header className="about-header">
          <AppIcon size={72} radius={16} className="about-icon" />
          <h1 className="about-title">{name}</h1>
          <div className="about-version">Version {version}</div>
          <p className="about-description">Private, local dictation for Linux.</p>
          <p className="about-meta">Runs on-device • C++20 core • GTK and WebKitGTK shell • Whisper-compatible models</p>
        </header>
        <div className="about-segmented" role="tablist" aria-label="About sections">
          {TABS.map(([id, text]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              className={tab === id ? "about-tab about-tab--active" : "about-tab"}
              onClick={() => setTab(id)}
            >
              {text}
            </button>
          ))}
        </div>
        <div className="about-panel" role="tabpanel">
          {tab === "overview" && (
            <>
              <div className="about-panel-title">Overview</div>
              <p className="about-text">
                Tessaroune is a local-first dictation app for Linux. Audio stays on this computer, speech is transcribed using downloadable local
                models, and final text is inserted into the active app without relying on cloud processing.
              </p>
              <p className="about-text">
                This MVP is designed as a lightweight utility that lives comfortably in the tray, with a compact settings window and a
                focused overlay while dictation is active.
              </p>
            </>
          )}
          {tab === "credits" && (
            <>
              <div className="about-panel-title">Credits</div>
              <Rows rows={CREDITS} />
            </>
          )}
          {tab === "licenses" && (
            <>
              <div className="about-panel-title">Licenses</div>
              <Rows rows={LICENSES} />
            </>
          )}
        </div>
      </div>
    </div>
  );
}
