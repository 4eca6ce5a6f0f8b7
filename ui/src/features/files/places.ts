// Bookmarks and recent places of every pane, kept in the persisted
// "kavrin.file-places" store.

import { useFilePlacesStore } from "./persisted";
import type { PaneSide } from "./source";

export interface FilePlace {
  path: string;
  side: PaneSide;
  profileId: string;
}

export const MAX_BOOKMARKS = 30;
export const MAX_RECENT = 20;
export const MENU_RECENT = 8;

const placeKey = (p: FilePlace) => `${p.side}:${p.profileId}:${p.path}`;
const samePlace = (a: FilePlace, b: FilePlace) => placeKey(a) === placeKey(b);

/** Stored lists may hold anything; keep only well-formed places. */
function asPlaces(v: unknown): FilePlace[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (p): p is FilePlace =>
      typeof p === "object" &&
      p !== null &&
      typeof (p as FilePlace).path === "string" &&
      ((p as FilePlace).side === "local" || (p as FilePlace).side === "remote") &&
      typeof (p as FilePlace).profileId === "string",
  );
}

export function withRemembered(recent: FilePlace[], place: FilePlace): FilePlace[] {
  if (!place.path) return recent;
  return [place, ...recent.filter((p) => !samePlace(p, place))].slice(0, MAX_RECENT);
}

export function withToggledBookmark(bookmarks: FilePlace[], place: FilePlace): FilePlace[] {
  if (!place.path) return bookmarks;
  if (bookmarks.some((p) => samePlace(p, place))) return bookmarks.filter((p) => !samePlace(p, place));
  return [place, ...bookmarks].slice(0, MAX_BOOKMARKS);
}

export function placesFor(places: FilePlace[], side: PaneSide, profileId: string): FilePlace[] {
  return places.filter((p) => p.side === side && p.profileId === profileId);
}

export function remember(place: FilePlace): void {
  useFilePlacesStore.setState((s) => ({ recent: withRemembered(asPlaces(s.recent), place) }));
}

export function toggleBookmark(place: FilePlace): void {
  useFilePlacesStore.setState((s) => ({ bookmarks: withToggledBookmark(asPlaces(s.bookmarks), place) }));
}

export function isBookmarked(bookmarks: unknown[], place: FilePlace): boolean {
  return asPlaces(bookmarks).some((p) => samePlace(p, place));
}

export function usePlaces(side: PaneSide, profileId: string) {
  const bookmarks = useFilePlacesStore((s) => s.bookmarks);
  const recent = useFilePlacesStore((s) => s.recent);
  return {
    bookmarks: placesFor(asPlaces(bookmarks), side, profileId),
    recent: placesFor(asPlaces(recent), side, profileId).slice(0, MENU_RECENT),
    raw: bookmarks,
  };
}
