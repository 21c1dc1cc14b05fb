// Step 3 of the set-up assistant: read a phrase and see how well it was heard.

import { Badge, Button } from "../../components";
import { scoreText } from "../../logic";
import { PRACTICE_PHRASES, practicePhrase, useApp } from "../../model";
import { PanelHead, SetupRow, quoted } from "./parts";

export function PracticeStep({ canPractise }: { canPractise: boolean }) {
  const { state, ops } = useApp();
  const { status, practiceResult } = state;
  const phase = status.phase;
  const chosenPhrase = practicePhrase(state.practicePhraseIndex);
  return (
    <>
      <PanelHead kicker="Step 3" title="Try a phrase" line={"Read one phrase out loud. We\u2019ll compare the result and show how close it was."}>
        {practiceResult ? (
          <Badge tone="success">{scoreText(practiceResult.score)}</Badge>
        ) : phase === "listening" ? (
          <Badge tone="processing">Listening</Badge>
        ) : (
          <Badge>Ready</Badge>
        )}
      </PanelHead>
      <div className="mac-setup-phrases">
        {PRACTICE_PHRASES.map((phrase, index) => (
          <button
            key={phrase}
            type="button"
            className={index === state.practicePhraseIndex ? "mac-setup-phrase mac-setup-phrase--selected" : "mac-setup-phrase"}
            aria-pressed={index === state.practicePhraseIndex}
            onClick={() => ops.update({ practicePhraseIndex: index, practiceResult: null })}
          >
            {quoted(phrase)}
          </button>
        ))}
      </div>
      <div className="mac-practice-card">
        <div className="mac-practice-label">Target phrase</div>
        <div className="mac-practice-target">{quoted(chosenPhrase)}</div>
        {practiceResult ? (
          <>
            <div className="mac-practice-score-row">
              <span className="mac-practice-score">{scoreText(practiceResult.score)}</span>
              {practiceResult.score >= 0.72 ? <Badge tone="success">Great match</Badge> : <Badge>Good enough to continue</Badge>}
            </div>
            <div className="mac-practice-label">What Tessaroune heard</div>
            <div className="mac-practice-heard">{quoted(practiceResult.transcript)}</div>
          </>
        ) : (
          <p className="mac-setup-row-line">Start a short dictation to see how closely the transcription matches.</p>
        )}
      </div>
      <SetupRow
        title="Practice Dictation"
        line={phase === "processing" ? "Checking your phrase..." : "You can repeat the test after changing the phrase or model."}
      >
        <Button
          variant={phase === "listening" ? undefined : "primary"}
          disabled={!canPractise || phase === "processing"}
          onClick={ops.togglePractice}
        >
          {phase === "listening" ? "Stop Practice" : "Start Practice"}
        </Button>
      </SetupRow>
    </>
  );
}
