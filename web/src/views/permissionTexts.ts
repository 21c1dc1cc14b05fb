// What the Permissions view and the set-up's first step both say about access:
// one wording, so that the two never disagree.

/** Why no settings page helps with insertion on Linux, and what does. */
export const INSERTION_HELP =
  "No settings page provides this on Linux. Inserting text needs the X server's XTEST extension " +
  "(an X11 session has it; Wayland sessions do not) and the programs xdotool and xclip: install them " +
  "with your package manager, for example \u201csudo apt install xdotool xclip\u201d.";

/** What insertion lacks on this computer, as one sentence; empty when nothing is missing. */
export function missingForInsertion(missing: readonly string[] | undefined): string {
  return missing && missing.length > 0 ? `Missing on this computer: ${missing.join("; ")}.` : "";
}

/** The core's refusal to open a settings program, as the page shows it. */
export function settingsFailureText(message: string): string {
  const text = message.trim() === "" ? "the settings could not be opened" : message.trim();
  const sentence = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}
