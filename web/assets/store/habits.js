// Habits and the days each was kept.
import { addDays, dayKey, newId } from "../dom.js";
import { collection } from "./collection.js";

export const habits = collection("kestrune.habits");

export function createHabit(name) {
  return habits.put({ id: newId(), name, days: {}, createdAt: Date.now() });
}

export function keptOn(habit, day = dayKey()) {
  return habit.days?.[day] === true;
}

export function toggleHabit(habit, day = dayKey()) {
  const days = { ...habit.days };
  if (days[day]) delete days[day];
  else days[day] = true;
  return habits.put({ ...habit, days });
}

// Days in a row up to today (or up to yesterday while today is still open).
export function streak(habit, today = dayKey()) {
  let day = keptOn(habit, today) ? today : addDays(today, -1);
  let count = 0;
  while (keptOn(habit, day)) {
    count += 1;
    day = addDays(day, -1);
  }
  return count;
}
