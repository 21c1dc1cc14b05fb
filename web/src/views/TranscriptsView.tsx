import { useEffect, type KeyboardEvent, type MouseEvent } from "react";
import { popupMenu } from "../bridge";
import { Badge, Button, EmptyState } from "../components";
import { entrySeconds, rowTitle, wordCount } from "../logic";
import { useApp } from "../model";
import type { TranscriptEntry } from "../types";
import { useSelectableRows } from "./selectableRows";

const timeOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
};
export const shortDateOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleDateString(undefined, { dateStyle: "short" });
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
  return history.find((e) => e.id === selectedTranscriptId);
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

export function TranscriptsView() {
  const { state, ops } = useApp();
  const { history, lastFinalText } = state;
  const selected = useTranscriptSelection();
  const { select, moveByKey, rowProps } = useSelectableRows(history, state.selectedTranscriptId, (id) =>
    ops.update({ selectedTranscriptId: id }),
  );

  if (history.length === 0) {
    return <EmptyState heading="No transcripts yet" line="Start dictation and completed transcripts will appear here." />;
  }

  const onRowKeyDown = (event: KeyboardEvent, entry: TranscriptEntry) => {
    if (moveByKey(event)) return;
    switch (event.key) {
      case "Delete":
      case "Backspace":
        event.preventDefault();
        ops.deleteTranscript(entry.id);
        break;
    }
  };

  const onContextMenu = (event: MouseEvent, entry: TranscriptEntry) => {
    event.preventDefault();
    select(entry.id);
    void showEntryMenu(event, entry, ops.copyTranscript, ops.deleteTranscript);
  };

  const inserted =
    selected !== undefined && lastFinalText !== null && lastFinalText.text === selected.text && lastFinalText.inserted === true;

  return (
    <div className="mac-detail-layout">
      <div className="mac-detail-list" role="listbox" aria-label="Transcripts">
        {history.map((entry) => {
          const isSelected = entry.id === selected?.id;
          return (
            <button
              key={entry.id}
              {...rowProps(entry.id, isSelected)}
              onKeyDown={(e) => onRowKeyDown(e, entry)}
              onContextMenu={(e) => onContextMenu(e, entry)}
            >
              <span className="mac-list-row-head">
                <span className="mac-list-row-title">{rowTitle(entry.text)}</span>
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
  const selected = history.find((e) => e.id === selectedTranscriptId);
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
