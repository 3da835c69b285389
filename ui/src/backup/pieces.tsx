// Small pieces of the backup screens that the restore form and the first run reuse.
import type { RefObject } from "react";
import { useId } from "react";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { splitGroups } from "../shared/TouchPrompt";
import type { BackupCheck } from "../api/types";

export type { BackupCheck };

export interface RestoreResult {
  itemCount: number;
  vault: { id: string; name: string } | null;
  newSecretKey: string | null;
}

export type RestoreStrategy = "merge" | "replace" | "new_vault";

/** Length in code points: an emoji counts once although it takes two UTF-16 units. */
export function codePoints(text: string): number {
  return Array.from(text).length;
}

/** An input's value, or null when it is empty. */
export function valueOrNull(input: HTMLInputElement | null | undefined): string | null {
  const value = input?.value ?? "";
  return value === "" ? null : value;
}

/** Empties every given secret input. */
export function emptyInputs(...inputs: (HTMLInputElement | null | undefined)[]): void {
  for (const input of inputs) if (input) input.value = "";
}

export function BackupFileCard({ file }: { file: BackupCheck }) {
  const { t, formatDate } = useText();
  const date = formatDate(file.createdAt);
  return (
    <div className="backup-file">
      <Icon name="file" />
      <div>
        <p className="backup-file__info">
          {file.verified
            ? t("restore.fileInfo", { name: file.vaultName, count: file.itemCount, date })
            : t("restore.fileInfoHeader", { name: file.vaultName, date })}
        </p>
        <p className="backup-file__chips">
          {file.mode === "primary" ? (
            <span className="chip chip--login">
              <Icon name="key" size="sm" />
              {t("restore.modePrimary")}
            </span>
          ) : (
            <span className="chip chip--identity">
              <Icon name="lock" size="sm" />
              {t("restore.modeSeparate")}
            </span>
          )}
          {file.verified && (
            <span className="chip chip--ok">
              <Icon name="check" size="sm" />
              {t("backup.fileVerified")}
            </span>
          )}
        </p>
      </div>
    </div>
  );
}

export function NewSecretKeyPanel({ secretKey }: { secretKey: string }) {
  const { t } = useText();
  return (
    <div className="new-secret-key">
      <p className="new-secret-key__label">
        <Icon name="key" size="sm" />
        <span>{t("restore.newSecretKey")}</span>
      </p>
      <p className="mono secret-key__value">
        {splitGroups(secretKey).map((group, i) => (
          <span key={i} className="secret-key__group">
            {group}
          </span>
        ))}
      </p>
    </div>
  );
}

/** A labelled secret input, read once at submit. */
export function SecretField(props: {
  inputRef: RefObject<HTMLInputElement>;
  label: string;
  autoComplete: string;
  mono?: boolean;
  placeholder?: string;
  maxLength?: number;
  type?: "password" | "text";
}) {
  const id = useId();
  return (
    <div className="field">
      <label className="field__label" htmlFor={id}>
        {props.label}
      </label>
      <input
        ref={props.inputRef}
        id={id}
        type={props.type ?? "password"}
        className={props.mono ? "mono" : undefined}
        autoComplete={props.autoComplete}
        spellCheck={false}
        autoCapitalize="off"
        placeholder={props.placeholder}
        maxLength={props.maxLength}
      />
    </div>
  );
}
