import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type RefObject } from "react";
import { popupMenu } from "../bridge";
import { Badge, Button, EmptyState } from "../components";
import { entrySeconds, rowTitle, wordCount } from "../logic";
import { useApp } from "../model";
import type { TranscriptEntry } from "../types";
import { revealRow, useSelectableRows } from "./selectableRows";

// One formatter each: making one per row (as toLocaleTimeString does) is what
// costs a long list most of its time.
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
const shortDateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "short" });
const timeOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : timeFormat.format(d);
};
export const shortDateOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : shortDateFormat.format(d);
};
const dateTimeOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
};

/** Keeps the selection on an entry that exists, falling back to the newest. */
function useTranscriptSelection() {
  const { state, ops } = useApp();
  const { history, selectedTranscriptId } = state;
  useEffect(() => {
    if (history.length === 0) {
      if (selectedTranscriptId !== null) ops.update({ selectedTranscriptId: null });
    } else if (selectedTranscriptId === null || !history.some((e) => e.id === selectedTranscriptId)) {
      ops.update({ selectedTranscriptId: history[0].id });
    }
  }, [history, selectedTranscriptId, ops]);
  return shownEntry(history, selectedTranscriptId);
}

/** The entry the view and its toolbar show: the selected one, else the newest,
 *  so that the toolbar's buttons (and the focus on one) stay while the
 *  selection follows a delete. */
function shownEntry(history: TranscriptEntry[], selectedId: string | null): TranscriptEntry | undefined {
  return history.find((e) => e.id === selectedId) ?? history[0];
}

/** The shell's pop-up menu is one-shot: it answers the chosen item's id (or null)
 *  once it has closed and leaves nothing to release; the action runs after that. */
async function showEntryMenu(event: MouseEvent, entry: TranscriptEntry, copy: (id: string) => void, remove: (id: string) => void) {
  const items = [
    { id: `copy-${entry.id}`, text: "Copy Transcript" },
    { id: `delete-${entry.id}`, text: "Delete Transcript" },
  ];
  let chosen: string | null = null;
  try {
    chosen = await popupMenu(items, { x: event.clientX, y: event.clientY });
  } catch {
    chosen = null;
  }
  if (chosen === items[0].id) copy(entry.id);
  else if (chosen === items[1].id) remove(entry.id);
}

/** From this many entries on, only the rows in and near view are made. */
export const WINDOWED_FROM = 200;
/** The height of a row of a windowed list (a two-line snippet's). */
export const ROW_HEIGHT = 104;
const OVERSCAN = 8;

/**
 * The rows of a list of `count` to make: all of a short list; of a long one,
 * those in the list's scrolled view and a few on either side.
 */
export function rowWindow(count: number, scrollTop: number, viewHeight: number): { first: number; last: number } {
  if (count < WINDOWED_FROM) return { first: 0, last: count };
  const first = Math.min(count, Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN));
  const shown = Math.ceil(Math.max(viewHeight, ROW_HEIGHT * 8) / ROW_HEIGHT);
  return { first, last: Math.min(count, first + shown + 2 * OVERSCAN) };
}

/** Follows the list's scrolling; `reveal(index)` scrolls a row of a windowed list into view. */
function useListWindow(list: RefObject<HTMLDivElement | null>, count: number) {
  const [view, setView] = useState({ top: 0, height: 0 });
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const follow = () => setView({ top: element.scrollTop, height: element.clientHeight });
    follow();
    element.addEventListener("scroll", follow, { passive: true });
    window.addEventListener("resize", follow);
    return () => {
      element.removeEventListener("scroll", follow);
      window.removeEventListener("resize", follow);
    };
  }, [list, count >= WINDOWED_FROM, count === 0]);
  const reveal = useCallback(
    (index: number) => {
      const element = list.current;
      if (!element || count < WINDOWED_FROM) return;
      const top = index * ROW_HEIGHT;
      let scrollTop = element.scrollTop;
      if (top < scrollTop) scrollTop = top;
      else if (top + ROW_HEIGHT > scrollTop + element.clientHeight) scrollTop = top + ROW_HEIGHT - element.clientHeight;
      element.scrollTop = scrollTop;
      setView({ top: scrollTop, height: element.clientHeight });
    },
    [list, count],
  );
  return { ...rowWindow(count, view.top, view.height), reveal };
}

export function TranscriptsView() {
  const { state, ops } = useApp();
  const { history, lastFinalText } = state;
  const selected = useTranscriptSelection();
  const list = useRef<HTMLDivElement>(null);
  const { first, last, reveal } = useListWindow(list, history.length);
  const windowed = history.length >= WINDOWED_FROM;
  const { select, moveByKey, rowProps, focusRow, rows } = useSelectableRows(
    history,
    selected?.id,
    (id) => ops.update({ selectedTranscriptId: id }),
    reveal,
  );
  // The entry deleted from its focused row: once the core's list no longer has
  // it, the row that is selected then takes the focus, which would otherwise
  // fall to the page (and the next Delete would do nothing).
  const refocusAfter = useRef<string | null>(null);
  const selectedId = selected?.id;

  // A newly selected row is scrolled into view: after a delete the selection
  // jumps to the newest entry, wherever the list was scrolled.
  useEffect(() => {
    if (selectedId === undefined) return;
    const row = rows.current.get(selectedId);
    if (windowed) reveal(history.findIndex((e) => e.id === selectedId));
    else if (list.current && row) revealRow(list.current, row);
    // Only a new selection moves the view; a new entry leaves the user's scrolling alone.
  }, [selectedId]);

  useEffect(() => {
    const deleted = refocusAfter.current;
    if (selectedId === undefined || deleted === null || history.some((e) => e.id === deleted)) return;
    refocusAfter.current = null;
    const focused = document.activeElement;
    const lost = focused === null || focused === document.body || !focused.isConnected;
    if (lost || list.current?.contains(focused)) focusRow(selectedId);
  }, [selectedId, history]);

  if (history.length === 0) {
    return <EmptyState heading="No transcripts yet" line="Start dictation and completed transcripts will appear here." />;
  }

  /** Deletes an entry; when its row has the focus, the next selected row gets it. */
  const remove = (id: string) => {
    if (document.activeElement === rows.current.get(id)) refocusAfter.current = id;
    ops.deleteTranscript(id);
  };

  const onRowKeyDown = (event: KeyboardEvent, entry: TranscriptEntry) => {
    if (moveByKey(event)) return;
    switch (event.key) {
      case "Delete":
      case "Backspace":
        event.preventDefault();
        remove(entry.id);
        break;
    }
  };

  const onContextMenu = (event: MouseEvent, entry: TranscriptEntry) => {
    event.preventDefault();
    select(entry.id);
    void showEntryMenu(event, entry, ops.copyTranscript, remove);
  };

  const inserted =
    selected !== undefined && lastFinalText !== null && lastFinalText.text === selected.text && lastFinalText.inserted === true;

  return (
    <div className="mac-detail-layout">
      <div
        className="mac-detail-list"
        role="listbox"
        aria-label="Transcripts"
        ref={list}
        onBlur={(e) => {
          // The focus went elsewhere on purpose: a later delete does not call it back.
          if (e.relatedTarget instanceof Node && !list.current?.contains(e.relatedTarget)) refocusAfter.current = null;
        }}
      >
        {windowed && <div style={{ height: first * ROW_HEIGHT, flex: "none" }} aria-hidden="true" />}
        {history.slice(first, last).map((entry, offset) => {
          const isSelected = entry.id === selected?.id;
          return (
            <button
              key={entry.id}
              {...rowProps(entry.id, isSelected)}
              aria-setsize={windowed ? history.length : undefined}
              aria-posinset={windowed ? first + offset + 1 : undefined}
              style={windowed ? { height: ROW_HEIGHT, overflow: "hidden" } : undefined}
              onKeyDown={(e) => onRowKeyDown(e, entry)}
              onContextMenu={(e) => onContextMenu(e, entry)}
            >
              <span className="mac-list-row-head">
                <span className="mac-list-row-title" title={rowTitle(entry.text)}>
                  {rowTitle(entry.text)}
                </span>
                <span className="mac-list-row-time">{timeOf(entry.createdAt)}</span>
              </span>
              <span className="mac-list-row-snippet">{entry.text}</span>
              <span className="mac-list-row-meta">
                <span>{shortDateOf(entry.createdAt)}</span>
                <span>{entry.modelId}</span>
                <span>{entrySeconds(entry)}s</span>
              </span>
            </button>
          );
        })}
        {windowed && <div style={{ height: (history.length - last) * ROW_HEIGHT, flex: "none" }} aria-hidden="true" />}
      </div>
      <div
        className="mac-detail-pane"
        onContextMenu={(e) => {
          if (selected) onContextMenu(e, selected);
        }}
      >
        {selected ? (
          <div className="mac-detail-content">
            <div className="mac-detail-head">
              <div>
                <h2 className="mac-detail-title">{dateTimeOf(selected.createdAt)}</h2>
                <p className="mac-detail-line">
                  {selected.modelId} • {entrySeconds(selected)} seconds • {wordCount(selected.text)} words
                </p>
              </div>
              {inserted ? <Badge tone="success">Inserted</Badge> : <Badge>Saved</Badge>}
            </div>
            <div className="mac-transcript-body mac-selectable mac-selectable--text" data-testid="transcript-body">
              {selected.text}
            </div>
          </div>
        ) : (
          <EmptyState heading="Select a transcript" line="Choose a transcript on the left to inspect or copy it." />
        )}
      </div>
    </div>
  );
}

export function TranscriptsToolbar() {
  const { state, ops } = useApp();
  const { history, selectedTranscriptId, copyStates, deleteStates } = state;
  const selected = shownEntry(history, selectedTranscriptId);
  const copyState = selected ? copyStates[selected.id] : undefined;
  const deleting = selected ? deleteStates[selected.id] === "deleting" : false;
  return (
    <>
      <div className="mac-toolbar-summary">
        <span>{history.length === 1 ? "1 transcript" : `${history.length} transcripts`}</span>
        {selected && (
          <>
            <span className="mac-divider" />
            <span>{shortDateOf(selected.createdAt)}</span>
          </>
        )}
      </div>
      {selected && (
        <>
          <Button onClick={() => ops.copyTranscript(selected.id)}>
            {copyState === "copied" ? "Copied" : copyState === "failed" ? "Failed" : "Copy"}
          </Button>
          <Button variant="destructive" disabled={deleting} onClick={() => ops.deleteTranscript(selected.id)}>
            {deleting ? "Deleting..." : "Delete"}
          </Button>
        </>
      )}
      <Button variant="destructive" disabled={history.length === 0} onClick={ops.clearHistory}>
        Clear All
      </Button>
    </>
  );
}
