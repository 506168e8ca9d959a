// Calendar events: a title on a day, optionally at a time.
import { newId } from "../dom.js";
import { collection } from "./collection.js";

export const events = collection("kestrune.events");

export function createEvent(fields) {
  return events.put({ id: newId(), title: "", date: "", time: "", ...fields });
}

export function eventsOn(day) {
  return events
    .all()
    .filter((event) => event.date === day)
    .sort((a, b) => (a.time || "").localeCompare(b.time || ""));
}

// The calendar address of one event, as the planner opens it.
export function eventPath(event) {
  return `/calendar?${new URLSearchParams({ date: event.date, event: event.id })}`;
}
