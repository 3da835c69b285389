import { ICONS, type IconName } from "./icons";

export interface IconProps {
  name: IconName | string;
  size?: "md" | "sm" | "lg" | "xl";
  filled?: boolean;
  className?: string;
}

export function Icon({ name, size = "md", filled = false, className }: IconProps) {
  const classes = ["icon"];
  if (size !== "md") classes.push(`icon--${size}`);
  if (filled) classes.push("icon--filled");
  if (className) classes.push(className);
  const path = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name as IconName] : null;
  return (
    <svg className={classes.join(" ")} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {path && <path d={path} />}
    </svg>
  );
}
