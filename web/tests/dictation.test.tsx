import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeBridge, bootstrap, settings, settle } from "./fakeBridge";
import { renderApp, toolbar } from "./helpers";

const orb = () => document.querySelector(".mac-mic-orb") as HTMLButtonElement;
const toolbarButton = () => within(toolbar()).getByRole("button");

describe("Dictation view", () => {
  it.each([
    ["ready", "Ready", "Ready to dictate", "Start dictation", "Start", false],
    ["listening", "Listening", "Listening", "Stop dictation", "Stop", false],
    ["processing", "Transcribing", "Transcribing", "Start dictation", "Start", true],
    ["done", "Done", "Ready for the next dictation", "Start dictation", "Start", false],
    ["error", "Dictation failed: no active recording", "Ready to dictate", "Start dictation", "Start", false],
  ] as const)("in phase %s shows its title, orb and toolbar button", async (phase, message, title, orbLabel, button, disabled) => {
    const { bridge } = await renderApp();
    bridge.fire("dictation://state-changed", { phase, message });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
    expect(orb().getAttribute("aria-label")).toBe(orbLabel);
    expect(orb().disabled).toBe(disabled);
    expect(toolbarButton().textContent).toBe(button);
    expect(toolbarButton().hasAttribute("disabled")).toBe(disabled);
    expect(document.querySelector(".mac-hero .mac-badge")!.textContent).toBe(message);
  });

  it("shows the error message in the error-styled badge with the ! orb", async () => {
    const { bridge } = await renderApp();
    bridge.fire("dictation://state-changed", { phase: "error", message: "No microphone found" });
    const badge = document.querySelector(".mac-hero .mac-badge")!;
    expect(badge.className).toContain("mac-tone-error");
    expect(orb().textContent).toBe("!");
  });

  it("starts from ready, stops while listening and does nothing while processing", async () => {
    const { bridge } = await renderApp();
    fireEvent.click(orb());
    await settle();
    expect(bridge.calls("start_dictation")).toEqual([{ command: "start_dictation", args: { trigger: "manual" } }]);
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    fireEvent.click(toolbarButton());
    await settle();
    expect(bridge.calls("stop_dictation")).toHaveLength(1);
    bridge.fire("dictation://state-changed", { phase: "processing", message: "Transcribing" });
    fireEvent.click(orb());
    fireEvent.click(toolbarButton());
    await settle();
    expect(bridge.calls("start_dictation")).toHaveLength(1);
    expect(bridge.calls("stop_dictation")).toHaveLength(1);
  });

  it("keeps a state that came while the start-up snapshot was being answered", async () => {
    // The snapshot read the status before the dictation started; its answer comes after the event.
    let answer: (state: unknown) => void = () => undefined;
    const bridge = new FakeBridge();
    bridge.handlers.bootstrap_state = () => new Promise((resolve) => (answer = resolve));
    await renderApp(bridge);
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    answer(bootstrap());
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Listening");
    expect(toolbarButton().textContent).toBe("Stop");
  });

  it("shows nothing when the core refuses a start", async () => {
    const bridge = new FakeBridge();
    bridge.refused.add("start_dictation");
    await renderApp(bridge);
    fireEvent.click(orb());
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Ready to dictate");
  });

  it.each([
    ["Transcribing", "72%"],
    ["Transcribing 72%", "72%"],
    ["Transcribing 45%", "45%"],
    ["Transcribing 1234%", "100%"],
  ])("reads the processing message %j as %s", async (message, percent) => {
    const { bridge } = await renderApp();
    bridge.fire("dictation://state-changed", { phase: "processing", message });
    const card = document.querySelector(".mac-transcription-progress")!;
    expect(card.querySelector(".mac-chip")!.textContent).toBe(percent);
    expect((card.querySelector(".mac-progress-fill") as HTMLElement).style.width).toBe(percent);
    expect(card.querySelector(".mac-progress-text")!.textContent).toBe(message);
  });

  it("falls back to its own text for an empty processing message", async () => {
    const { bridge } = await renderApp();
    bridge.fire("dictation://state-changed", { phase: "processing", message: "" });
    expect(screen.getByText("Finishing local transcription...")).toBeTruthy();
    expect(document.querySelector(".mac-hero .mac-badge")!.textContent).toBe("Ready");
  });

  it("shows the last result outside processing, but never an empty one", async () => {
    const { bridge } = await renderApp();
    bridge.fire("dictation://final-text", { text: "", inserted: true });
    expect(screen.queryByText("Dictation Complete")).toBeNull();
    bridge.fire("dictation://final-text", { text: "Send the notes", inserted: false });
    expect(screen.getByText("Dictation Complete")).toBeTruthy();
    expect(screen.getByText("Saved")).toBeTruthy();
    bridge.fire("dictation://state-changed", { phase: "processing", message: "Transcribing" });
    expect(screen.queryByText("Dictation Complete")).toBeNull();
    bridge.fire("dictation://final-text", { text: "Send the notes", inserted: true });
    bridge.fire("dictation://state-changed", { phase: "done", message: "Done" });
    expect(screen.getByText("Inserted").className).toContain("mac-tone-success");
  });

  it("names the insertion method from the settings", async () => {
    await renderApp(new FakeBridge(bootstrap({ settings: settings({ insertionMode: "type" }) })));
    expect(screen.getByText("Direct Typing")).toBeTruthy();
  });

  it("sums the saved time and counts this week's transcripts", async () => {
    const now = new Date().toISOString();
    const eighty = Array.from({ length: 80 }, () => "word").join(" ");
    const history = [
      { id: "1", text: eighty, createdAt: now, modelId: "base.en", durationMs: 30_000 },
      { id: "2", text: "short one", createdAt: "2020-01-01T00:00:00+00:00", modelId: "base.en", durationMs: 0 },
    ];
    const { bridge } = await renderApp(new FakeBridge(bootstrap({ history })));
    expect(screen.getByTestId("total-saved").textContent).toBe("1.6 minutes"); // 90 s + 3 s
    expect(screen.getByTestId("weekly-saved").textContent).toBe("1.5 minutes");
    expect(screen.getByText("1 transcript this week")).toBeTruthy();
    bridge.fire("history://updated", []);
    expect(screen.getByText("No transcripts this week")).toBeTruthy();
    expect(screen.getByTestId("total-saved").textContent).toBe("0 seconds");
    bridge.fire("history://updated", [history[0], { ...history[0], id: "3" }]);
    expect(screen.getByText("2 transcripts this week")).toBeTruthy();
  });
});
