// The list of known vaults: rename the shown name, remove from the list (the file stays),
// add a file from disk, start a new vault. The list itself is the back end's registry.
import { useId, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { vaultApi, type VaultInfo } from "../api";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import { SettingsTile } from "../shared/SettingsTile";

export type VaultOperation = "open" | "rename" | "forget";

const VAULT_ERRORS: Record<VaultOperation, Partial<Record<string, TextKey>>> = {
  open: { invalid_input: "vaults.error.notVault", already_exists: "vaults.error.duplicate" },
  rename: { already_exists: "vaults.error.nameTaken", invalid_input: "vaults.error.nameInvalid" },
  forget: { invalid_input: "vaults.error.forgetOpen" },
};

/** The panel's own text for an operation's failure, or null for the code's own text. */
export function vaultErrorKey(operation: VaultOperation, code: string): TextKey | null {
  return VAULT_ERRORS[operation][code] ?? null;
}

export interface VaultsPanelProps {
  mode: "unlock" | "settings";
  onChoose?: (vaultId: string) => void;
}

// A row's key for the panel's own state: its id, or, for a file that cannot be read (no id), its path.
const rowKey = (v: VaultInfo) => (v.error === undefined ? v.id : v.path);

export function VaultsPanel({ mode, onChoose }: VaultsPanelProps) {
  const { vaults, unreadableVaults, phase, activeVaultId, refreshVaults, switchVault, newVault, startSetup } = useSession();
  const { t, errorText } = useText();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  // The row waiting for its removal to be confirmed, by rowKey.
  const [removing, setRemoving] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const renameInput = useRef<HTMLInputElement>(null);
  const titleId = useId();
  const openId = phase === "unlocked" ? activeVaultId : null;

  const clear = () => {
    setError(null);
    setSuccess(null);
  };

  const startRename = (id: string, name: string) => {
    clear();
    setRemoving(null);
    setRenaming(id);
    setNewName(name);
    requestAnimationFrame(() => renameInput.current?.select());
  };

  const saveRename = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || renaming === null) return;
    setBusy(true);
    clear();
    const trimmed = newName.trim();
    const reply = await vaultApi.rename(renaming, trimmed === "" ? null : trimmed);
    setBusy(false);
    if (!reply.ok) {
      const key = vaultErrorKey("rename", reply.error.code);
      setError(key ? t(key) : errorText(reply.error));
      requestAnimationFrame(() => renameInput.current?.focus());
      return;
    }
    setRenaming(null);
    setSuccess(t("vaults.renamed"));
    await refreshVaults();
  };

  const startRemove = (key: string) => {
    clear();
    setRenaming(null);
    setRemoving(key);
  };

  const confirmRemove = async () => {
    const entry = [...vaults, ...unreadableVaults].find((v) => rowKey(v) === removing);
    if (busy || !entry) return;
    setBusy(true);
    clear();
    const reply = entry.error === undefined ? await vaultApi.forget(entry.id) : await vaultApi.forgetPath(entry.path);
    setBusy(false);
    setRemoving(null);
    if (!reply.ok) {
      const key = vaultErrorKey("forget", reply.error.code);
      setError(key ? t(key) : errorText(reply.error));
      return;
    }
    setSuccess(t("vaults.forgotten", { name: entry.name }));
    await refreshVaults();
  };

  const openFile = async () => {
    if (busy) return;
    setBusy(true);
    clear();
    const reply = await vaultApi.openFile(null);
    setBusy(false);
    if (!reply.ok) {
      if (reply.error.code === "cancelled") return;
      const key = vaultErrorKey("open", reply.error.code);
      setError(key ? t(key) : errorText(reply.error));
      return;
    }
    await refreshVaults();
    setSuccess(t("vaults.opened", { name: reply.data.name }));
    if (mode === "unlock") onChoose?.(reply.data.id);
  };

  // On the unlock screen the panel is the whole page, so its title is the page's heading.
  const Title = mode === "unlock" ? "h1" : "h2";
  return (
    <section className="vaults" aria-labelledby={titleId}>
      <Title id={titleId} className="set-title">
        <SettingsTile icon="vault" tone="login" />
        {t("vaults.title")}
      </Title>
      <p className="set-lead">{t("vaults.lead")}</p>
      <ul className="vaults__list" aria-label={t("vaults.listLabel")}>
        {vaults.map((v) => {
          const isOpen = v.id === openId;
          return (
            <li key={v.id} className={`vaults__item${isOpen ? " vaults__item--open" : ""}`}>
              <span className={`avatar avatar--login${isOpen ? " avatar--lit" : ""}`} aria-hidden="true">
                <Icon name="vault" />
              </span>
              <div className="vaults__body">
                <div className="vaults__info">
                  <span className="vaults__name">{v.name}</span>
                  {isOpen && <span className="chip chip--ok">{t("vaults.open")}</span>}
                  {v.external && <span className="chip">{t("vaults.external")}</span>}
                  <span className="vaults__path mono">{v.path}</span>
                </div>
                {renaming === v.id ? (
                  <VaultRenameForm
                    label={t("vaults.renameLabel", { name: v.name })}
                    value={newName}
                    busy={busy}
                    inputRef={renameInput}
                    onChange={setNewName}
                    onSubmit={(event) => void saveRename(event)}
                    onCancel={() => setRenaming(null)}
                  />
                ) : removing === rowKey(v) ? (
                  <ForgetConfirm name={v.name} busy={busy} onCancel={() => setRemoving(null)} onConfirm={() => void confirmRemove()} />
                ) : (
                  <VaultActions
                    vault={v}
                    mode={mode}
                    isOpen={isOpen}
                    busy={busy}
                    onChoose={() => onChoose?.(v.id)}
                    onSwitch={() => switchVault(v.id)}
                    onRename={() => startRename(v.id, v.name)}
                    onRemove={() => startRemove(v.id)}
                  />
                )}
              </div>
            </li>
          );
        })}
        {unreadableVaults.map((v) => (
          <UnreadableVaultRow key={v.path} vault={v}>
            {/* Only an external entry can leave the list by its path; a folder file has none. */}
            {v.external &&
              (removing === rowKey(v) ? (
                <ForgetConfirm name={v.name} busy={busy} onCancel={() => setRemoving(null)} onConfirm={() => void confirmRemove()} />
              ) : (
                <div className="vaults__actions">
                  <ForgetButton name={v.name} busy={busy} onClick={() => startRemove(rowKey(v))} />
                </div>
              ))}
          </UnreadableVaultRow>
        ))}
      </ul>
      <div aria-live="polite">
        {success && (
          <p className="notice notice--ok notice--icon">
            <Icon name="check" size="sm" />
            <span>{success}</span>
          </p>
        )}
      </div>
      <ErrorText text={error} />
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={() => void openFile()}>
          <Icon name="file" size="sm" />
          {t("vaults.openFile")}
        </button>
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={mode === "unlock" ? startSetup : newVault}>
          <Icon name="plus" size="sm" />
          {t("vaults.new")}
        </button>
      </div>
      <p className="hint">{t("vaults.openFileHint")}</p>
    </section>
  );
}

/** A listed file that cannot be read: shown with why, with nothing to choose (it has no id); the
 * panel may add its own controls below. */
export function UnreadableVaultRow({ vault: v, children }: { vault: VaultInfo; children?: ReactNode }) {
  const { t } = useText();
  return (
    <li className="vaults__item vaults__item--unreadable">
      <span className="avatar avatar--login" aria-hidden="true">
        <Icon name="alert" />
      </span>
      <div className="vaults__body">
        <div className="vaults__info">
          <span className="vaults__name">{v.name}</span>
          <span className="vaults__path mono">{v.path}</span>
        </div>
        <p className="notice notice--warn notice--icon">
          <Icon name="alert" size="sm" />
          <span>{t("vaults.unreadable", { reason: v.error ?? "" })}</span>
        </p>
        {children}
      </div>
    </li>
  );
}

function ForgetConfirm({ name, busy, onCancel, onConfirm }: { name: string; busy: boolean; onCancel: () => void; onConfirm: () => void }) {
  const { t } = useText();
  return (
    <ConfirmStrip
      text={t("vaults.forgetConfirm", { name })}
      cancelLabel={t("common.cancel")}
      confirmLabel={t("vaults.forget")}
      workingLabel={t("common.working")}
      busy={busy}
      onCancel={onCancel}
      onConfirm={onConfirm}
    />
  );
}

function ForgetButton({ name, busy, onClick }: { name: string; busy: boolean; onClick: () => void }) {
  const { t } = useText();
  return (
    <button
      type="button"
      className="btn btn--secondary btn--small"
      disabled={busy}
      aria-label={`${t("vaults.forget")}: ${name}`}
      onClick={onClick}
    >
      {t("vaults.forget")}
    </button>
  );
}

interface VaultRenameFormProps {
  label: string;
  value: string;
  busy: boolean;
  inputRef: RefObject<HTMLInputElement>;
  onChange: (name: string) => void;
  onSubmit: (event: FormEvent) => void;
  onCancel: () => void;
}

function VaultRenameForm({ label, value, busy, inputRef, onChange, onSubmit, onCancel }: VaultRenameFormProps) {
  const { t } = useText();
  const hintId = useId();
  const onRenameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onCancel();
    }
  };

  return (
    <form className="vaults__rename" onSubmit={onSubmit}>
      <label className="field">
        <span className="field__label">{label}</span>
        <input
          ref={inputRef}
          type="text"
          value={value}
          maxLength={64}
          autoComplete="off"
          spellCheck={false}
          aria-describedby={hintId}
          onChange={(event) => onChange(event.target.value)}
          onKeyDown={onRenameKey}
        />
        <span className="hint" id={hintId}>
          {t("vaults.renameHint")}
        </span>
      </label>
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <button type="submit" className="btn btn--primary" disabled={busy}>
          {busy ? t("common.working") : t("common.save")}
        </button>
      </div>
    </form>
  );
}

interface VaultActionsProps {
  vault: VaultInfo;
  mode: VaultsPanelProps["mode"];
  isOpen: boolean;
  busy: boolean;
  onChoose: () => void;
  onSwitch: () => void;
  onRename: () => void;
  onRemove: () => void;
}

function VaultActions({ vault: v, mode, isOpen, busy, onChoose, onSwitch, onRename, onRemove }: VaultActionsProps) {
  const { t } = useText();
  return (
    <div className="vaults__actions">
      {mode === "unlock" && (
        <button type="button" className="btn btn--secondary btn--small" disabled={busy} onClick={onChoose}>
          {t("vaults.choose")}
        </button>
      )}
      {mode === "settings" && !isOpen && (
        <button type="button" className="btn btn--secondary btn--small" disabled={busy} onClick={onSwitch}>
          {t("vaults.switch")}
        </button>
      )}
      <button
        type="button"
        className="btn btn--secondary btn--small"
        disabled={busy}
        aria-label={`${t("vaults.rename")}: ${v.name}`}
        onClick={onRename}
      >
        {t("vaults.rename")}
      </button>
      {isOpen ? (
        <span className="hint vaults__open-hint">{t("vaults.forgetOpenHint")}</span>
      ) : (
        <ForgetButton name={v.name} busy={busy} onClick={onRemove} />
      )}
    </div>
  );
}
