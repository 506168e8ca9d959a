// The household calendar, one day at a time with its week around it.
import { addDays, dayKey, formatDay, h, icon } from "../dom.js";
import { navigate } from "../router.js";
import { createEvent, events, eventsOn } from "../store/events.js";
import { card, empty, pageHeader } from "./parts.js";

const DAY = /^\d{4}-\d{2}-\d{2}$/;

function dayLink(day, label, current) {
  return h("a", { href: `/calendar?date=${day}`, "data-route": true, class: `day${day === current ? " current" : ""}${day === dayKey() ? " today" : ""}`, "aria-current": day === current ? "date" : null }, label);
}

export function calendarView({ query }) {
  const day = DAY.test(query.get("date") ?? "") ? query.get("date") : dayKey();
  const chosen = query.get("event");
  const list = h("div");

  const draw = () => {
    const items = eventsOn(day);
    list.replaceChildren(
      items.length
        ? h(
            "ul",
            { class: "event-list" },
            items.map((event) =>
              h(
                "li",
                { class: event.id === chosen ? "chosen" : null },
                h("span", { class: "event-time", text: event.time || "All day" }),
                h("span", { class: "grow", text: event.title }),
                h("button", { type: "button", class: "icon-button", "aria-label": `Remove ${event.title}`, onclick: () => events.remove(event.id) }, icon("close")),
              ),
            ),
          )
        : empty("Nothing planned on this day."),
    );
  };

  const title = h("input", { type: "text", class: "input grow", placeholder: "Add an event", "aria-label": "Event title", required: true });
  const time = h("input", { type: "time", class: "input", "aria-label": "Time" });
  const form = h(
    "form",
    {
      class: "row",
      onsubmit: (event) => {
        event.preventDefault();
        if (!title.value.trim()) return;
        createEvent({ title: title.value.trim(), date: day, time: time.value });
        title.value = "";
        time.value = "";
      },
    },
    title,
    time,
    h("button", { type: "submit", class: "button primary", text: "Add" }),
  );

  const monday = addDays(day, -((new Date(`${day}T12:00`).getDay() + 6) % 7));
  const week = Array.from({ length: 7 }, (_, i) => addDays(monday, i));
  const strip = h(
    "nav",
    { class: "week", "aria-label": "Week" },
    h("button", { type: "button", class: "icon-button", "aria-label": "Previous week", text: "‹", onclick: () => navigate(`/calendar?date=${addDays(day, -7)}`) }),
    week.map((d) => dayLink(d, [h("small", { text: formatDay(d, { weekday: "short" }) }), h("strong", { text: String(Number(d.slice(8))) })], day)),
    h("button", { type: "button", class: "icon-button", "aria-label": "Next week", text: "›", onclick: () => navigate(`/calendar?date=${addDays(day, 7)}`) }),
  );

  draw();
  const stop = events.subscribe(draw);
  return {
    title: "Calendar",
    node: h("div", {}, pageHeader("Calendar", formatDay(day, { weekday: "long", month: "long", day: "numeric", year: "numeric" })), strip, card(null, list, form)),
    dispose: stop,
  };
}
