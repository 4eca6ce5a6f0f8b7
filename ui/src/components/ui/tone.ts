/** The colour a badge or meter speaks in; models pick one without importing the widgets. */
export type Tone = "neutral" | "accent" | "success" | "warning" | "danger";
