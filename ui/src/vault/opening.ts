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

/** The sidebar's answers a vault just opened asks for with its list. */
export type OpeningReplies = Omit<SidebarReplies, "health">;

export function sidebarAsk(): SidebarReplies {
  return { ...sidebarListsAsk(), health: healthApi.report() };
}

function sidebarListsAsk(): OpeningReplies {
  return { folders: itemApi.search("", { scope: "all", kind: "folder" }, "title"), counts: itemApi.counts() };
}

/** A reply asked for early, with its answer once it is in. */
export interface EarlyReply<T> {
  promise: Promise<Envelope<T>>;
  answer: Envelope<T> | null;
}

function early<T>(promise: Promise<Envelope<T>>): EarlyReply<T> {
  const reply: EarlyReply<T> = { promise, answer: null };
  void promise.then(
    (answer) => (reply.answer = answer),
    () => undefined,
  );
  return reply;
}

let opening: {
  key: string;
  list: EarlyReply<ItemWindow>;
  replies: OpeningReplies;
  counts: EarlyReply<ItemCounts>;
  folders: EarlyReply<ItemSummary[]>;
} | null = null;

/** The longest the vault's screen waits for its first answers before it is shown without them. */
const OPENING_WAIT_MS = 100;

/**
 * Asks for the opening view's first block of rows and the sidebar's folders and counts; done once
 * they are in (or after `OPENING_WAIT_MS`), so a screen shown then has them in its first frame and
 * is drawn once. The health report is not asked here: reading and rating every item takes the
 * session and every core while these answers and the screen's first frame are on their way.
 */
export function vaultOpeningAsk(): Promise<void> {
  const request = listRequest(OPENING_NAV, "", OPENING_SORT, OPENING_FILTER, new Map());
  const list = early(itemApi.window(request.query, request.filters, request.sort, listOptions(request, 0, null)));
  const replies = sidebarListsAsk();
  opening = { key: listRequestKey(request), list, replies, counts: early(replies.counts), folders: early(replies.folders) };
  const answered = Promise.all([list.promise, replies.counts, replies.folders]).then(
    () => undefined,
    () => undefined,
  );
  return Promise.race([answered, new Promise<void>((done) => setTimeout(done, OPENING_WAIT_MS))]);
}

/** The opening list's reply, when `key` is the request it answers and the opening is not over. */
export function vaultOpeningList(key: string): EarlyReply<ItemWindow> | null {
  return opening !== null && opening.key === key ? opening.list : null;
}

/** The sidebar's answers already in, so the screen's first frame shows them (the opening goes on). */
export function vaultOpeningSidebar(): { folders: ItemSummary[] | null; counts: ItemCounts | null } {
  const folders = opening?.folders.answer;
  const counts = opening?.counts.answer;
  return { folders: folders?.ok ? folders.data : null, counts: counts?.ok ? counts.data : null };
}

/** The other replies, once: the opening is then over. */
export function vaultOpeningTake(): OpeningReplies | null {
  const replies = opening?.replies ?? null;
  opening = null;
  return replies;
}
