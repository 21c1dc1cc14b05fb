import { useEffect, type KeyboardEvent } from "react";
import { Badge, Button, EmptyState, Group, SettingRow } from "../components";
import { modelState, primaryAction, sizeText, nextViewedModel, type ModelState } from "../logic";
import { useApp, type AppOps } from "../model";
import type { RecommendedModel } from "../types";
import { useSelectableRows } from "./selectableRows";

function useViewedModel() {
  const { state, ops } = useApp();
  const { recommendedModels, viewedModelId, settings } = state;
  const activeId = settings?.activeModelId ?? null;
  useEffect(() => {
    const next = nextViewedModel(recommendedModels, viewedModelId, activeId);
    if (next !== viewedModelId) ops.update({ viewedModelId: next });
  }, [recommendedModels, viewedModelId, activeId, ops]);
  return recommendedModels.find((m) => m.id === viewedModelId);
}

function runPrimary(ops: AppOps, model: RecommendedModel, s: ModelState) {
  const action = primaryAction(s);
  if (action === "cancel") ops.cancelModelDownload(model.id);
  else if (action === "download") ops.startModelDownload(model.id);
  else if (action === "activate") ops.activateModel(model.id);
}

const percentOf = (s: ModelState) => Math.round((s.progress?.progress ?? 0) * 100);

function stateTone(text: ModelState["stateText"]) {
  return text === "Active" ? "success" : text === "Downloading" ? "processing" : "neutral";
}

export function ModelsView() {
  const { state, ops } = useApp();
  const { recommendedModels, installedModels, downloadProgress } = state;
  const viewed = useViewedModel();
  const { moveByKey, rowProps } = useSelectableRows(recommendedModels, state.viewedModelId, (id) =>
    ops.update({ viewedModelId: id }),
  );

  if (recommendedModels.length === 0) {
    return <EmptyState heading="No models available" line="Recommended local models will appear here." />;
  }

  const onRowKeyDown = (event: KeyboardEvent) => {
    if (moveByKey(event)) return;
    switch (event.key) {
      case "Enter":
      case " ":
        event.preventDefault();
        if (viewed) runPrimary(ops, viewed, modelState(viewed, installedModels, downloadProgress));
        return;
    }
  };

  const vs = viewed ? modelState(viewed, installedModels, downloadProgress) : undefined;

  return (
    <div className="mac-detail-layout">
      <div className="mac-detail-list" role="listbox" aria-label="Speech models">
        {recommendedModels.map((model) => {
          const s = modelState(model, installedModels, downloadProgress);
          const isSelected = model.id === viewed?.id;
          return (
            <button
              key={model.id}
              {...rowProps(model.id, isSelected)}
              onKeyDown={onRowKeyDown}
            >
              <span className="mac-list-row-head">
                <span className="mac-list-row-title" title={model.displayName}>
                  {model.displayName}
                </span>
                <span className="mac-list-row-time">{sizeText(model.sizeMb)}</span>
              </span>
              <span className="mac-list-row-snippet mac-list-row-snippet--single" title={`${model.speedNote} • ${model.qualityNote}`}>
                {model.speedNote} • {model.qualityNote}
              </span>
              <span className="mac-list-row-meta">
                <span>{s.stateText}</span>
                {s.downloading && <span>{percentOf(s)}%</span>}
                <span>{model.id}</span>
              </span>
            </button>
          );
        })}
      </div>
      <div className="mac-detail-pane">
        {viewed && vs ? (
          <div className="mac-detail-content">
            <div className="mac-detail-head">
              <div>
                <h2 className="mac-detail-title">{viewed.displayName}</h2>
                <p className="mac-detail-line">
                  {sizeText(viewed.sizeMb)} • {viewed.speedNote} • {viewed.qualityNote}
                </p>
              </div>
              <Badge tone={stateTone(vs.stateText)}>{vs.stateText}</Badge>
            </div>
            <Group inset>
              <SettingRow label="Model ID" control={<span className="mac-setting-value">{viewed.id}</span>} />
              <SettingRow label="Model File" control={<span className="mac-setting-value">{viewed.fileName}</span>} />
              <SettingRow
                label="Installation"
                control={
                  <span className="mac-setting-value">
                    {vs.installed ? (vs.installed.isActive ? "Installed and active" : "Installed locally") : "Not installed"}
                  </span>
                }
              />
            </Group>
            {(vs.downloading || (vs.progress?.error ?? null) !== null) && vs.progress && (
              <Group
                title="Download Progress"
                line="The model is being stored locally on this computer."
                aside={<span className="mac-group-note mac-group-note--short">{percentOf(vs)}%</span>}
              >
                <div className="mac-group-pad">
                  <div className="mac-progress-track">
                    <div className="mac-progress-fill" style={{ width: `${percentOf(vs)}%` }} />
                  </div>
                  {vs.progress.error !== null && <p className="mac-danger-text">{vs.progress.error}</p>}
                </div>
              </Group>
            )}
            <Group title="Actions" line="Use Enter to trigger the primary action for the selected row.">
              <div className="mac-group-pad mac-button-row">
                <ModelButtons model={viewed} s={vs} long />
              </div>
            </Group>
          </div>
        ) : (
          <EmptyState heading="Select a model" line="Choose a model on the left to manage it." />
        )}
      </div>
    </div>
  );
}

function ModelButtons({ model, s, long }: { model: RecommendedModel; s: ModelState; long: boolean }) {
  const { ops } = useApp();
  return (
    <>
      {!s.installed && !s.downloading && (
        <Button variant="primary" onClick={() => ops.startModelDownload(model.id)}>
          Download
        </Button>
      )}
      {s.downloading && <Button onClick={() => ops.cancelModelDownload(model.id)}>{long ? "Cancel Download" : "Cancel"}</Button>}
      {s.installed && !s.installed.isActive && (
        <Button variant="primary" onClick={() => ops.activateModel(model.id)}>
          Set Active
        </Button>
      )}
      {s.installed && (
        <Button variant="destructive" onClick={() => ops.deleteModel(model.id)}>
          {long ? "Delete Local Copy" : "Delete"}
        </Button>
      )}
    </>
  );
}

export function ModelsToolbar() {
  const { state } = useApp();
  const viewed = state.recommendedModels.find((m) => m.id === state.viewedModelId);
  if (!viewed) return <span className="mac-toolbar-summary">No model selected</span>;
  const s = modelState(viewed, state.installedModels, state.downloadProgress);
  return (
    <>
      <div className="mac-toolbar-summary">
        <span>{viewed.displayName}</span>
        <span className="mac-divider" />
        <span>{s.stateText}</span>
      </div>
      <ModelButtons model={viewed} s={s} long={false} />
    </>
  );
}
