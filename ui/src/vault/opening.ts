// What the vault's screen asks for first, asked the moment the vault opens: the back end answers
// while the page builds that screen, and the screen takes the answers instead of asking again.
import { healthApi, itemApi } from "../api";
import type { Envelope } from "../api/envelope";
import type { ItemCounts, ItemSummary, ItemWindow } from "../api/types";
import { listOptions, listRequest, listRequestKey } from "./listWindow";
import type { HealthReport, NavSelection, QuickFilter, SearchSort } from "./logic";

/** The view the vault's screen opens on. */
export const OPENING_NAV: NavSelection = { kind: "all" };
export const OPENING_SORT: SearchSort = "title";
export const OPENING_FILTER: QuickFilter = "all";

/** What the sidebar shows besides the list: the folders, the counts and the health report. */
export interface SidebarReplies {
  folders: Promise<Envelope<ItemSummary[]>>;
  counts: Promise<Envelope<ItemCounts>>;
  health: Promise<Envelope<HealthReport>>;
}

export function sidebarAsk(): SidebarReplies {
  return { folders: itemApi.search("", { scope: "all", kind: "folder" }, "title"), counts: itemApi.counts(), health: healthApi.report() };
}

let opening: { key: string; list: Promise<Envelope<ItemWindow>>; replies: SidebarReplies } | null = null;

/** Asks for the opening view's first block of rows, the sidebar's data and the health report. */
export function vaultOpeningAsk(): void {
  const request = listRequest(OPENING_NAV, "", OPENING_SORT, OPENING_FILTER, new Map());
  const list = itemApi.window(request.query, request.filters, request.sort, listOptions(request, 0, null));
  opening = { key: listRequestKey(request), list, replies: sidebarAsk() };
}

/** The opening list's reply, when `key` is the request it answers and the opening is not over. */
export function vaultOpeningList(key: string): Promise<Envelope<ItemWindow>> | null {
  return opening !== null && opening.key === key ? opening.list : null;
}

/** The other replies, once: the opening is then over. */
export function vaultOpeningTake(): SidebarReplies | null {
  const replies = opening?.replies ?? null;
  opening = null;
  return replies;
}
