import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TranscriptEntry } from "../src/types";
import { ROW_HEIGHT, WINDOWED_FROM, rowWindow } from "../src/views/TranscriptsView";
import { FakeBridge, bootstrap, fixture, settle } from "./fakeBridge";
import { openView, renderApp, toolbar } from "./helpers";

const entry = (id: string, text: string, minutesAgo = 0): TranscriptEntry => ({
  id,
  text,
  createdAt: new Date(Date.parse("2025-03-02T10:00:00Z") - minutesAgo * 60_000).toISOString().replace("Z", "+00:00"),
  modelId: "base.en",
  durationMs: 4_400,
});
const three = [entry("a", "alpha text"), entry("b", "bravo text", 5), entry("c", "charlie text", 10)];

async function transcripts(history: TranscriptEntry[] = three, bridge = new FakeBridge(bootstrap({ history }))) {
  const app = await renderApp(bridge);
  openView("Transcripts");
  await settle();
  return app;
}

const rows = () => screen.queryAllByRole("option");
const selectedRow = () => rows().find((r) => r.getAttribute("aria-selected") === "true");
const toolbarButton = (name: string) => within(toolbar()).getByRole("button", { name });

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("Transcripts view", () => {
  it("shows the empty state and a disabled Clear All on an empty history", async () => {
    await transcripts([]);
    expect(screen.getByText("No transcripts yet")).toBeTruthy();
    expect(screen.getByText("Start dictation and completed transcripts will appear here.")).toBeTruthy();
    expect(within(toolbar()).getByText("0 transcripts")).toBeTruthy();
    expect(toolbarButton("Clear All").hasAttribute("disabled")).toBe(true);
    expect(within(toolbar()).queryByRole("button", { name: "Copy" })).toBeNull();
  });

  it("lists the fixture history newest first and selects the newest", async () => {
    await transcripts(fixture<TranscriptEntry[]>("history_two_entries.json"));
    expect(rows().map((r) => r.querySelector(".mac-list-row-title")!.textContent)).toEqual(["Second dictation", "First line"]);
    expect(selectedRow()!.textContent).toContain("Second dictation");
    expect(selectedRow()!.tabIndex).toBe(0);
    expect(rows()[1].tabIndex).toBe(-1);
    expect(screen.getByRole("listbox", { name: "Transcripts" })).toBeTruthy();
    expect(screen.getByText("base.en • 4 seconds • 2 words")).toBeTruthy();
    expect(rows()[1].textContent).toContain("0s");
    expect(within(toolbar()).getByText("2 transcripts")).toBeTruthy();
  });

  it("keeps line breaks in the body and names a transcript that starts with a break Untitled", async () => {
    await transcripts([entry("x", "\nfirst  line\nsecond")]);
    expect(rows()[0].querySelector(".mac-list-row-title")!.textContent).toBe("Untitled Transcript");
    expect(screen.getByTestId("transcript-body").textContent).toBe("\nfirst  line\nsecond");
    expect(within(toolbar()).getByText("1 transcript")).toBeTruthy();
  });

  it("selects the newest entry once the core's event drops the selected one", async () => {
    const { bridge } = await transcripts();
    fireEvent.click(rows()[1]);
    expect(selectedRow()!.textContent).toContain("bravo");
    fireEvent.click(toolbarButton("Delete"));
    await settle();
    expect(bridge.calls("delete_history_entry")).toEqual([{ command: "delete_history_entry", args: { id: "b" } }]);
    expect(rows()).toHaveLength(3); // the view waits for the core
    bridge.fire("history://updated", [three[0], three[2]]);
    await settle();
    expect(selectedRow()!.textContent).toContain("alpha");
  });

  it("moves the selection and the focus with the list keys", async () => {
    await transcripts();
    const focusedTitle = () => (document.activeElement as HTMLElement).querySelector(".mac-list-row-title")?.textContent;
    rows()[0].focus();
    const cases: Array<[string, string]> = [
      ["ArrowDown", "bravo text"],
      ["ArrowDown", "charlie text"],
      ["ArrowDown", "charlie text"],
      ["Home", "alpha text"],
      ["ArrowUp", "alpha text"],
      ["End", "charlie text"],
      ["ArrowUp", "bravo text"],
    ];
    for (const [key, title] of cases) {
      const cancelled = !fireEvent.keyDown(document.activeElement!, { key });
      expect(cancelled).toBe(true);
      await waitFor(() => expect(focusedTitle()).toBe(title));
      expect(selectedRow()!.querySelector(".mac-list-row-title")!.textContent).toBe(title);
    }
  });

  it.each(["Delete", "Backspace"])("deletes the focused row with %s", async (key) => {
    const { bridge } = await transcripts();
    rows()[2].focus();
    fireEvent.keyDown(rows()[2], { key });
    await settle();
    expect(bridge.calls("delete_history_entry")).toEqual([{ command: "delete_history_entry", args: { id: "c" } }]);
  });

  // Rows 100 px high in a list 200 px high, as the engine lays them out.
  function layOut() {
    const list = screen.getByRole("listbox", { name: "Transcripts" });
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const top = this === list ? 0 : rows().indexOf(this as HTMLElement) * 100 - list.scrollTop;
      const height = this === list ? 200 : 100;
      return { top, bottom: top + height, left: 0, right: 320, width: 320, height, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    return list;
  }

  it.each([
    // the row deleted, the list's scroll before the delete
    ["b", 0],
    ["c", 100], // the last row: the list was scrolled to the end
  ])("hands the focus to the newly selected row after a Delete of row %s, in view", async (id, scrolled) => {
    const { bridge } = await transcripts();
    const list = layOut();
    const row = rows()[three.findIndex((e) => e.id === id)];
    fireEvent.keyDown(row, { key: "Tab" });
    act(() => row.focus());
    expect(list.scrollTop).toBe(scrolled);
    fireEvent.keyDown(row, { key: "Delete" });
    await settle();
    bridge.fire("history://updated", three.filter((e) => e.id !== id));
    await waitFor(() => expect(document.activeElement).toBe(selectedRow()));
    expect(selectedRow()!.textContent).toContain("alpha");
    expect(list.scrollTop).toBe(0);
    expect(selectedRow()!.classList.contains("mac-list-row--focus-ring")).toBe(true);
    // The next key goes on working from there.
    fireEvent.keyDown(document.activeElement!, { key: "Backspace" });
    await settle();
    expect(bridge.calls("delete_history_entry").map((c) => c.args)).toEqual([{ id }, { id: "a" }]);
  });

  it("leaves the focus where the user put it when the delete is answered later", async () => {
    const { bridge } = await transcripts();
    act(() => rows()[1].focus());
    fireEvent.keyDown(rows()[1], { key: "Delete" });
    act(() => toolbarButton("Copy").focus());
    bridge.fire("history://updated", [three[0], three[2]]);
    await settle();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(document.activeElement).toBe(toolbarButton("Copy"));
  });

  it("shows Copied for 1600 ms after a copy and Failed for 1800 ms after a refusal", async () => {
    vi.useFakeTimers();
    const { bridge } = await transcripts();
    fireEvent.click(toolbarButton("Copy"));
    await settle();
    expect(bridge.calls("copy_history_entry")).toEqual([{ command: "copy_history_entry", args: { id: "a" } }]);
    expect(toolbarButton("Copied")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(toolbarButton("Copied")); // a second copy restarts the wait
    await settle();
    act(() => vi.advanceTimersByTime(1000));
    expect(toolbarButton("Copied")).toBeTruthy();
    act(() => vi.advanceTimersByTime(600));
    expect(toolbarButton("Copy")).toBeTruthy();

    bridge.refused.add("copy_history_entry");
    fireEvent.click(toolbarButton("Copy"));
    await settle();
    expect(toolbarButton("Failed")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1799));
    expect(toolbarButton("Failed")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(toolbarButton("Copy")).toBeTruthy();
  });

  it("shows Deleting... until the core answers and Delete again after a refusal", async () => {
    const bridge = new FakeBridge(bootstrap({ history: three }));
    let refuse!: (reason: string) => void;
    bridge.handlers.delete_history_entry = () => new Promise((_, reject) => (refuse = reject));
    await transcripts(three, bridge);
    fireEvent.click(toolbarButton("Delete"));
    await settle();
    expect(toolbarButton("Deleting...").hasAttribute("disabled")).toBe(true);
    refuse("failed to write history");
    await settle();
    expect(toolbarButton("Delete").hasAttribute("disabled")).toBe(false);
    expect(rows()).toHaveLength(3);
  });

  it("cancels pending copy feedback before clearing the history", async () => {
    vi.useFakeTimers();
    const { bridge } = await transcripts();
    fireEvent.click(toolbarButton("Copy"));
    await settle();
    fireEvent.click(toolbarButton("Clear All"));
    await settle();
    expect(bridge.calls("clear_history")).toHaveLength(1);
    expect(toolbarButton("Copy")).toBeTruthy();
    bridge.fire("history://updated", []);
    expect(screen.getByText("No transcripts yet")).toBeTruthy();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("marks the entry whose text was last inserted, even when it is not the newest", async () => {
    const { bridge } = await transcripts();
    bridge.fire("dictation://final-text", { text: "bravo text", inserted: true });
    expect(within(document.querySelector(".mac-detail-head") as HTMLElement).getByText("Saved")).toBeTruthy();
    fireEvent.click(rows()[1]);
    expect(within(document.querySelector(".mac-detail-head") as HTMLElement).getByText("Inserted")).toBeTruthy();
    bridge.fire("dictation://final-text", { text: "bravo text", inserted: false });
    expect(within(document.querySelector(".mac-detail-head") as HTMLElement).getByText("Saved")).toBeTruthy();
  });

  it.each([
    ["copy-b", "copy_history_entry"],
    ["delete-b", "delete_history_entry"],
  ])("runs the context menu's choice %s", async (choice, command) => {
    const { bridge } = await transcripts();
    bridge.menuChoice = choice;
    const cancelled = !fireEvent.contextMenu(rows()[1], { clientX: 40, clientY: 60 });
    await settle();
    expect(cancelled).toBe(true);
    expect(selectedRow()!.textContent).toContain("bravo");
    expect(bridge.menus).toEqual([
      {
        items: [
          { id: "copy-b", text: "Copy Transcript" },
          { id: "delete-b", text: "Delete Transcript" },
        ],
        position: { x: 40, y: 60 },
      },
    ]);
    expect(bridge.calls(command)).toEqual([{ command, args: { id: "b" } }]);
  });

  it("opens the menu on the detail pane for the selected entry, and a dismissed menu does nothing", async () => {
    const { bridge } = await transcripts();
    fireEvent.contextMenu(document.querySelector(".mac-detail-pane")!);
    await settle();
    expect(bridge.menus[0].items[0].id).toBe("copy-a");
    expect(bridge.calls("copy_history_entry")).toHaveLength(0);
    expect(bridge.calls("delete_history_entry")).toHaveLength(0);
  });
});

describe.each([
  ["Transcripts", "Transcripts"],
  ["Models", "Speech models"],
])("the %s list", (view, listName) => {
  const ringed = () => screen.getAllByRole("option").filter((r) => r.classList.contains("mac-list-row--focus-ring"));

  it("shows the focus ring on the row that has the focus from the keyboard only", async () => {
    await renderApp(new FakeBridge(bootstrap({ history: three })));
    openView(view);
    await settle();
    const options = () => within(screen.getByRole("listbox", { name: listName })).getAllByRole("option");
    // A click focuses the row without a ring.
    fireEvent.mouseDown(options()[1]);
    act(() => options()[1].focus());
    fireEvent.click(options()[1]);
    expect(ringed()).toEqual([]);
    // The list keys move the focus, and the ring with it.
    fireEvent.keyDown(options()[1], { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement).toBe(options()[2]));
    expect(ringed()).toEqual([options()[2]]);
    // Away from the list, no row has it; Tab back in brings it again.
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    act(() => toolbarButton(view === "Models" ? "Download" : "Copy").focus());
    expect(ringed()).toEqual([]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    act(() => options()[2].focus());
    expect(ringed()).toEqual([options()[2]]);
  });
});

describe("a long transcript list", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => entry(`e${i}`, `entry ${i} text`, i));

  it.each([
    // entries, scrolled to, view height -> rows made
    [3, 0, 600, { first: 0, last: 3 }],
    [WINDOWED_FROM - 1, 5_000, 600, { first: 0, last: WINDOWED_FROM - 1 }],
    [10_000, 0, 2_000, { first: 0, last: 20 + 16 }],
    [10_000, 500 * ROW_HEIGHT, 2_000, { first: 492, last: 492 + 20 + 16 }],
    [10_000, 10_000 * ROW_HEIGHT, 2_000, { first: 9_992, last: 10_000 }],
    // a view not laid out yet still gets a screenful
    [10_000, 0, 0, { first: 0, last: 8 + 16 }],
  ])("of %i entries scrolled to %i in a view of %i makes rows %j", (count, top, height, made) => {
    expect(rowWindow(count, top, height)).toEqual(made);
  });

  it("makes only the rows near view and still reaches every entry by keys and scrolling", async () => {
    const history = many(10_000);
    await transcripts(history);
    expect(within(toolbar()).getByText("10000 transcripts")).toBeTruthy();
    expect(rows().length).toBeLessThan(60);
    expect(rows()[0].getAttribute("aria-posinset")).toBe("1");
    expect(rows()[0].getAttribute("aria-setsize")).toBe("10000");

    rows()[0].focus();
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() => expect((document.activeElement as HTMLElement).textContent).toContain("entry 9999 text"));
    expect(selectedRow()!.getAttribute("aria-posinset")).toBe("10000");
    expect(rows().length).toBeLessThan(60);
    expect(screen.getByTestId("transcript-body").textContent).toBe("entry 9999 text");

    const list = screen.getByRole("listbox", { name: "Transcripts" });
    list.scrollTop = 4_000 * ROW_HEIGHT;
    fireEvent.scroll(list);
    expect(rows().some((r) => r.textContent!.includes("entry 4000 text"))).toBe(true);
    fireEvent.click(rows().find((r) => r.textContent!.includes("entry 4001 text"))!);
    expect(screen.getByTestId("transcript-body").textContent).toBe("entry 4001 text");
  });
});
