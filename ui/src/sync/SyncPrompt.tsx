// The sidebar's invitation to link this computer, until it is linked or put off.
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { useOptionalSync } from "./SyncProvider";

export function SyncPrompt() {
  const { t } = useText();
  const sync = useOptionalSync();
  if (!sync || sync.promptDismissed) return null;
  const state = sync.status?.state ?? "unlinked";
  if (state !== "unlinked" && state !== "linking") return null;
  return (
    <section className="sync-prompt" aria-labelledby="sync-prompt-label">
      <p className="sync-prompt__label" id="sync-prompt-label">
        <Icon name="user" size="sm" />
        <span>{t("sync.prompt.label")}</span>
      </p>
      <p className="hint">{t("sync.prompt.text")}</p>
      <div className="update-notice__actions">
        <button type="button" className="btn btn--primary btn--small" onClick={sync.openLinkDialog}>
          {t("sync.prompt.link")}
        </button>
        <button type="button" className="link" onClick={sync.dismissPrompt}>
          {t("sync.prompt.later")}
        </button>
      </div>
    </section>
  );
}
