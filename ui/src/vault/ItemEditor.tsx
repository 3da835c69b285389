// The form that creates or changes a login, note, card or identity. Secrets already stored are
// never loaded (the notes only on request); an empty secret input keeps the stored value.
import { memo, useEffect, useId, useRef, useState, type FormEvent, type RefObject } from "react";
import { itemApi } from "../api";
import type { ItemDetail, ItemKind, ItemSummary } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { BusyButton } from "../shared/BusyButton";
import { CardFieldset, CustomFieldsEditor, IdentityFieldsets } from "./EditorSections";
import { EditorHero, NotesField, OrganizeFieldset, PasswordField, TotpFieldset, type ScanResult } from "./EditorFields";
import {
  buildItemInput,
  collectCustomFields,
  isValidTotpInput,
  joinTags,
  readCardInput,
  readIdentityInput,
  rowsFromFields,
  sameFieldShape,
  type FieldRow,
} from "./editorLogic";

const NEW_HEADINGS: Record<Exclude<ItemKind, "folder">, TextKey> = {
  login: "editor.newLogin",
  note: "editor.newNote",
  card: "editor.newCard",
  identity: "editor.newIdentity",
};

export interface ItemEditorProps {
  kind: ItemKind;
  initial: ItemDetail | null;
  defaultFolderId: string | null;
  folders: ItemSummary[];
  onCancel(): void;
  onSaved(detail: ItemDetail, fieldsLost: boolean): void;
}

export const ItemEditor = memo(function ItemEditor({ kind, initial, defaultFolderId, folders, onCancel, onSaved }: ItemEditorProps) {
  const { t, errorText } = useText();
  const form = useRef<HTMLFormElement>(null);
  const titleInput = useRef<HTMLInputElement>(null);
  const passwordInput = useRef<HTMLInputElement>(null);
  const totpInput = useRef<HTMLInputElement>(null);
  const notesInput = useRef<HTMLTextAreaElement>(null);
  const headingId = useId();

  const [title, setTitle] = useState(initial?.title ?? "");
  const [url, setUrl] = useState(initial?.urls[0] ?? "");
  const [username, setUsername] = useState(initial?.username ?? "");
  const [folder, setFolder] = useState(initial ? (initial.folderId ?? "") : (defaultFolderId ?? ""));
  const [tagsText, setTagsText] = useState(initial ? joinTags(initial.tags) : "");
  const [favorite, setFavorite] = useState(initial?.favorite ?? false);
  const [rows, setRows] = useState<FieldRow[]>(() => (initial ? rowsFromFields(initial.fields) : []));
  const [removeTotp, setRemoveTotp] = useState(false);
  const [pending, setPending] = useState<ScanResult | null>(null);
  const token = useRef<string | null>(null);
  const [notesOpen, setNotesOpen] = useState(!initial || !initial.hasNotes);
  const [notesValue, setNotesValue] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    titleInput.current?.focus();
  }, []);

  const foot = useRef<HTMLDivElement>(null);
  useKeepClearOfBar(form, foot);

  // A scan that no save used up is dropped on the back end when the editor goes.
  useEffect(
    () => () => {
      if (token.current !== null) void itemApi.discardTotpQr(token.current);
    },
    [],
  );

  const login = kind === "login";
  const discardPending = () => {
    if (token.current !== null) void itemApi.discardTotpQr(token.current);
    token.current = null;
    setPending(null);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving || !form.current) return;
    setError(null);
    if (title.trim() === "") {
      setError(t("editor.titleRequired"));
      return;
    }
    const data = new FormData(form.current);
    const password = passwordInput.current?.value ?? "";
    const totpText = (totpInput.current?.value ?? "").trim();
    const sendToken = login && !removeTotp ? token.current : null;
    if (login && !removeTotp && sendToken === null && totpText !== "" && !isValidTotpInput(totpText)) {
      setError(t("editor.totpInvalid"));
      return;
    }
    const card = kind === "card" ? readCardInput(data) : null;
    if (card && !card.ok) return setError(t(card.error));
    const identity = kind === "identity" ? readIdentityInput(data) : null;
    if (identity && !identity.ok) return setError(t(identity.error));
    const fields = collectCustomFields(rows, data);
    if (!fields.ok) return setError(t(fields.error));

    const input = buildItemInput(kind, initial, {
      title,
      url,
      username,
      password,
      totpText,
      removeTotp,
      token: sendToken,
      notesOpen,
      notes: notesInput.current?.value ?? "",
      folder,
      tagsText,
      favorite,
      fields: fields.value,
      card: card?.ok ? card.value : undefined,
      identity: identity?.ok ? identity.value : undefined,
    });
    setSaving(true);
    const reply = await itemApi.save(input as unknown as Record<string, unknown>);
    setSaving(false);
    if (!reply.ok) {
      setError(errorText(reply.error));
      return;
    }
    for (const el of form.current.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("[data-secret], textarea")) el.value = "";
    if (sendToken !== null) token.current = null;
    onSaved(reply.data, !sameFieldShape(fields.value, reply.data.fields));
  };

  const loadNotes = async () => {
    if (!initial) return;
    const reply = await itemApi.reveal(initial.id, "notes");
    if (!reply.ok) {
      setError(errorText(reply.error));
      return;
    }
    setNotesValue(reply.data.value);
    setNotesOpen(true);
  };

  const confirmScan = (scan: ScanResult) => {
    token.current = scan.token;
    setPending(scan);
    if (totpInput.current) totpInput.current.value = "";
    if (!initial) {
      if (title.trim() === "" && scan.issuer) setTitle(scan.issuer);
      if (username.trim() === "" && scan.account) setUsername(scan.account);
    }
  };

  const notes = (
    <NotesField open={notesOpen} inputRef={notesInput} rows={kind === "note" ? 10 : 4} value={notesValue} onLoad={() => void loadNotes()} />
  );

  const heading = initial ? t("editor.editTitle", { title: initial.title }) : t(NEW_HEADINGS[kind as Exclude<ItemKind, "folder">]);

  return (
    <section className="editor" aria-labelledby={headingId}>
      <form ref={form} noValidate onSubmit={(event) => void submit(event)}>
        <EditorHero kind={kind} title={title} heading={heading} headingId={headingId} editing={initial !== null} />

        <fieldset className="fieldset editor__section">
          <legend>
            <Icon name={kind} className={`section-icon section-icon--${kind}`} />
            {t("editor.section.main")}
          </legend>
          <label className="field">
            <span className="field__label">{t("editor.title")}</span>
            <input ref={titleInput} value={title} maxLength={256} onChange={(e) => setTitle(e.currentTarget.value)} />
          </label>
          {login && (
            <>
              <label className="field">
                <span className="field__label">{t("editor.url")}</span>
                <input
                  type="url"
                  inputMode="url"
                  placeholder="https://"
                  spellCheck={false}
                  value={url}
                  onChange={(e) => setUrl(e.currentTarget.value)}
                />
              </label>
              <label className="field">
                <span className="field__label">{t("editor.username")}</span>
                <input spellCheck={false} autoComplete="off" value={username} onChange={(e) => setUsername(e.currentTarget.value)} />
              </label>
              <PasswordField headingId={headingId} inputRef={passwordInput} keep={initial?.hasPassword === true} />
            </>
          )}
          {kind === "note" && notes}
        </fieldset>

        {login && (
          <TotpFieldset
            headingId={headingId}
            inputRef={totpInput}
            initial={initial}
            removeTotp={removeTotp}
            pending={pending}
            onRemoveTotp={setRemoveTotp}
            onDiscardPending={discardPending}
            onConfirmScan={confirmScan}
          />
        )}

        {kind === "card" && <CardFieldset card={initial?.card ?? null} />}
        {kind === "identity" && <IdentityFieldsets identity={initial?.identity ?? null} />}
        <CustomFieldsEditor rows={rows} onChange={setRows} />

        <OrganizeFieldset
          kind={kind}
          notes={kind !== "note" && notes}
          folders={folders}
          folder={folder}
          tagsText={tagsText}
          favorite={favorite}
          onFolder={setFolder}
          onTagsText={setTagsText}
          onFavorite={setFavorite}
        />

        <EditorFoot footRef={foot} error={error} saving={saving} onCancel={onCancel} />
      </form>
    </section>
  );
});

// A control reached by Tab is scrolled clear of the sticky Annulla/Salva bar, which would
// otherwise cover it (the scroll padding in the style sheet is not honoured by every engine).
function useKeepClearOfBar(form: RefObject<HTMLFormElement>, foot: RefObject<HTMLDivElement>) {
  useEffect(() => {
    const root = form.current;
    if (!root) return;
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (!(target instanceof HTMLElement) || foot.current?.contains(target)) return;
      requestAnimationFrame(() => keepClearOfBar(target, foot.current));
    };
    root.addEventListener("focusin", onFocusIn);
    return () => root.removeEventListener("focusin", onFocusIn);
  }, [form, foot]);
}

interface EditorFootProps {
  footRef: RefObject<HTMLDivElement>;
  error: string | null;
  saving: boolean;
  onCancel(): void;
}

function EditorFoot({ footRef, error, saving, onCancel }: EditorFootProps) {
  const { t } = useText();
  return (
    <div className="editor__foot" ref={footRef}>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      <div className="actions">
        <button type="button" className="btn btn--secondary" onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <BusyButton type="submit" className="btn btn--primary" busy={saving}>
          {!saving && <Icon name="check" size="sm" />}
          {saving ? t("common.working") : t("common.save")}
        </BusyButton>
      </div>
    </div>
  );
}

// Scrolls the nearest scrolling ancestor so that the element ends a little above the bar.
function keepClearOfBar(element: HTMLElement, bar: HTMLElement | null) {
  if (!bar || document.activeElement !== element) return;
  const gap = 12;
  const overlap = element.getBoundingClientRect().bottom + gap - bar.getBoundingClientRect().top;
  if (overlap <= 0) return;
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) {
      node.scrollTop += overlap;
      return;
    }
  }
}
