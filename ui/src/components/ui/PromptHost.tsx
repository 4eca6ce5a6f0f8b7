import { useState } from "react";
import { Button } from "./Button";
import { Dialog, DialogContent } from "./Dialog";
import { Field, Input } from "./controls";
import {
  choiceList,
  usePromptsStore,
  type ChoiceOptions,
  type ConfirmAnswer,
  type ConfirmOptions,
  type PromptOptions,
} from "@/stores/prompts";
import { cn } from "@/lib/cn";

function ConfirmDialog({ options, onAnswer }: { options: ConfirmOptions; onAnswer: (a: ConfirmAnswer) => void }) {
  return (
    <Dialog open onOpenChange={(open) => !open && onAnswer(false)}>
      <DialogContent
        title={options.title}
        width={options.alwaysLabel ? "md" : "sm"}
        testId="confirm-dialog"
        footer={
          <>
            <Button onClick={() => onAnswer(false)}>{options.cancelLabel ?? "Cancel"}</Button>
            {options.alwaysLabel ? (
              <Button variant="secondary" onClick={() => onAnswer("always")}>
                {options.alwaysLabel}
              </Button>
            ) : null}
            <Button variant={options.destructive ? "danger" : "primary"} data-autofocus onClick={() => onAnswer("once")}>
              {options.confirmLabel ?? "Confirm"}
            </Button>
          </>
        }
      >
        {options.description ? <p className="k-preline">{options.description}</p> : null}
      </DialogContent>
    </Dialog>
  );
}

function PromptDialog({ options, onAnswer }: { options: PromptOptions; onAnswer: (a: string | undefined) => void }) {
  const [value, setValue] = useState(options.defaultValue ?? "");
  const [error, setError] = useState<string | null>(null);
  const submit = () => {
    if ((options.required ?? true) && value.trim() === "") {
      setError(`${options.label} cannot be empty.`);
      return;
    }
    const reason = options.validate?.(value);
    if (reason) {
      setError(reason);
      return;
    }
    onAnswer(value);
  };
  return (
    <Dialog open onOpenChange={(open) => !open && onAnswer(undefined)}>
      <DialogContent
        title={options.title}
        description={options.description}
        width="sm"
        testId="prompt-dialog"
        footer={
          <>
            <Button onClick={() => onAnswer(undefined)}>Cancel</Button>
            <Button variant="primary" onClick={submit}>
              {options.confirmLabel ?? "Save"}
            </Button>
          </>
        }
      >
        <form
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <Field label={options.label} htmlFor="k-prompt-field" error={error}>
            <Input
              id="k-prompt-field"
              value={value}
              placeholder={options.placeholder}
              invalid={!!error}
              onChange={(e) => {
                setValue(e.target.value);
                setError(null);
              }}
            />
          </Field>
        </form>
      </DialogContent>
    </Dialog>
  );
}

function ChoiceDialog({ options, onAnswer }: { options: ChoiceOptions; onAnswer: (a: string | undefined) => void }) {
  const { items, suggested } = choiceList(options.options, options.suggestion);
  const [selected, setSelected] = useState<string | null>(suggested ?? items[0] ?? null);
  const [typed, setTyped] = useState("");
  const allowCustom = options.allowCustom ?? true;
  const custom = typed.trim();
  const answer = custom || selected || undefined;
  return (
    <Dialog open onOpenChange={(open) => !open && onAnswer(undefined)}>
      <DialogContent
        title={options.title}
        width="md"
        testId="choice-dialog"
        footer={
          <>
            <Button onClick={() => onAnswer(undefined)}>{options.cancelLabel ?? "Cancel"}</Button>
            <Button variant="primary" disabled={!answer} onClick={() => onAnswer(answer)}>
              {options.confirmLabel ?? "Send"}
            </Button>
          </>
        }
      >
        <p className="k-preline">{options.question}</p>
        <div className="k-choice-list" role="listbox" aria-label={options.question}>
          {items.map((item) => {
            const isSelected = !custom && item === selected;
            return (
              <button
                key={item}
                type="button"
                role="option"
                aria-selected={isSelected}
                className={cn("k-choice", isSelected && "k-choice-selected")}
                onClick={() => {
                  setSelected(item);
                  setTyped("");
                }}
              >
                <span>{item}</span>
                {item === suggested ? <span className="k-badge k-tone-accent">Suggested</span> : null}
              </button>
            );
          })}
        </div>
        {allowCustom ? (
          <Field label="Your answer" htmlFor="k-choice-custom">
            <Input
              id="k-choice-custom"
              value={typed}
              placeholder="Or type something else"
              onChange={(e) => setTyped(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && answer) {
                  e.preventDefault();
                  onAnswer(answer);
                }
              }}
            />
          </Field>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}

/** Shows the question at the head of the queue; each request gets a fresh dialog. */
export function PromptHost() {
  const head = usePromptsStore((s) => s.queue[0]);
  const answer = usePromptsStore((s) => s.answer);
  if (!head) return null;
  switch (head.kind) {
    case "confirm":
      return <ConfirmDialog key={head.id} options={head.options} onAnswer={(a) => answer(head.id, a)} />;
    case "prompt":
      return <PromptDialog key={head.id} options={head.options} onAnswer={(a) => answer(head.id, a)} />;
    case "choice":
      return <ChoiceDialog key={head.id} options={head.options} onAnswer={(a) => answer(head.id, a)} />;
  }
}
