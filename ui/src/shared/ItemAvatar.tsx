import type { ItemKind } from "../api/types";
import { Icon } from "../look/Icon";
import { avatarInitials } from "../vault/logic";

export interface ItemAvatarProps {
  kind: ItemKind;
  title: string;
  size?: "md" | "xl";
  lit?: boolean;
  icon?: boolean;
}

export function ItemAvatar({ kind, title, size = "md", lit = false, icon = false }: ItemAvatarProps) {
  const classes = ["avatar", `avatar--${kind}`];
  if (size === "xl") classes.push("avatar--xl");
  if (lit) classes.push("avatar--lit");
  const showIcon = icon || kind === "note" || kind === "card" || kind === "folder";
  return (
    <span className={classes.join(" ")} aria-hidden="true">
      {showIcon ? <Icon name={kind} size={size === "xl" ? "xl" : "md"} /> : avatarInitials(kind, title)}
    </span>
  );
}
