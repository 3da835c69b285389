import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";

export function ErrorText({ text, id }: { text: string | null | undefined; id?: string }) {
  if (!text) return null;
  return (
    <p className="error-text" role="alert" id={id}>
      {text}
    </p>
  );
}

const TONE_ICONS: Record<"ok" | "info" | "warn", IconName> = { ok: "check", info: "info", warn: "alert" };

export interface NoticeProps {
  tone: "ok" | "info" | "warn";
  text: string;
  icon?: IconName;
  role?: string;
}

export function Notice({ tone, text, icon, role }: NoticeProps) {
  return (
    <p className={`notice notice--${tone} notice--icon`} role={role}>
      <Icon name={icon ?? TONE_ICONS[tone]} size="sm" />
      <span>{text}</span>
    </p>
  );
}
