// The head of an item's pane: the action bar and the hero with the title, site, kind, folder and tags.
import type { ItemDetail } from "../api/types";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ItemAvatar } from "../shared/ItemAvatar";
import { KIND_NAMES, siteText, tagTone } from "./logic";

interface DetailBarProps {
  detail: ItemDetail;
  confirmDelete: boolean;
  onFavorite(): void;
  onEdit(): void;
  onRestore(): void;
  onAskDelete(): void;
  onTrash(): void;
}

export function DetailBar({ detail, confirmDelete, onFavorite, onEdit, onRestore, onAskDelete, onTrash }: DetailBarProps) {
  const { t } = useText();
  const trashed = detail.trashedAt !== null;
  const editable = !trashed && detail.kind !== "folder";
  return (
    <div className="detail__bar">
      {!trashed && (
        <button
          type="button"
          className={`icon-btn${detail.favorite ? " icon-btn--on" : ""}`}
          aria-pressed={detail.favorite}
          aria-label={t(detail.favorite ? "detail.favoriteRemove" : "detail.favoriteAdd")}
          title={t(detail.favorite ? "detail.favoriteRemove" : "detail.favoriteAdd")}
          onClick={onFavorite}
        >
          <Icon name="star" filled={detail.favorite} />
        </button>
      )}
      {editable && (
        <button type="button" className="btn btn--secondary btn--small" onClick={onEdit}>
          <Icon name="pencil" size="sm" />
          {t("common.edit")}
        </button>
      )}
      {trashed && (
        <button type="button" className="btn btn--secondary btn--small" onClick={onRestore}>
          <Icon name="restore" size="sm" />
          {t("detail.restore")}
        </button>
      )}
      {trashed && !confirmDelete && (
        <button type="button" className="btn btn--danger btn--small" onClick={onAskDelete}>
          <Icon name="trash" size="sm" />
          {t("detail.deleteForever")}
        </button>
      )}
      {!trashed && (
        <button type="button" className="icon-btn" aria-label={t("detail.trash")} title={t("detail.trash")} onClick={onTrash}>
          <Icon name="trash" />
        </button>
      )}
    </div>
  );
}

export function DetailHero({ detail, headingId, folderName }: { detail: ItemDetail; headingId: string; folderName: string | undefined }) {
  const { t } = useText();
  const firstUrl = detail.urls[0];
  return (
    <div className="detail__hero">
      <ItemAvatar kind={detail.kind} title={detail.title} size="xl" lit={detail.kind === "login"} />
      <div className="detail__heading">
        <h1 id={headingId}>{detail.title}</h1>
        {firstUrl && (
          <p className="detail__site" title={firstUrl}>
            <Icon name="globe" size="sm" />
            {siteText(firstUrl)}
          </p>
        )}
        <div className="detail__chips">
          <span className={`chip chip--${detail.kind === "folder" ? "ok" : detail.kind}`}>
            <Icon name={detail.kind} />
            {t(KIND_NAMES[detail.kind])}
          </span>
          {folderName && (
            <span className="chip" title={t("detail.folder")}>
              <Icon name="folder" />
              <span className="visually-hidden">{t("detail.folder")}: </span>
              {folderName}
            </span>
          )}
          {detail.tags.map((tag) => (
            <span key={tag} className={`chip chip--${tagTone(tag)}`}>
              #{tag}
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}
