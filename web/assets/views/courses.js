// Courses: one lesson at a time with its picture and narration.
import { BACKEND_ORIGIN } from "../backend.js";
import { h } from "../dom.js";
import { lessonAudioSource, lessonImageSource } from "../lessons.js";
import { card, pageHeader } from "./parts.js";

const signed = (path, token) => `${BACKEND_ORIGIN}/storage/v1/object/sign/${path}?token=${token}`;

const COURSES = [
  {
    slug: "astronomy",
    title: "Astronomy",
    lesson: "The phases of the Moon",
    summary: "Why the Moon seems to change shape over a month, and how to tell a waxing from a waning Moon.",
    image: signed("lesson-images/astronomy/moon-phases.webp", "eyJhbGciOiJIUzI1NiJ9.bW9vbi1waGFzZXM.q1w2e3r4"),
    audio: signed("lesson-audio/astronomy/moon-phases.mp3", "eyJhbGciOiJIUzI1NiJ9.bW9vbi1hdWRpbw.t5y6u7i8"),
  },
  {
    slug: "learning-to-read",
    title: "Learning to read",
    lesson: "Short vowel sounds",
    summary: "Hear and say the five short vowels in simple words: cat, bed, pig, dog and sun.",
    image: signed("lesson-images/learning-to-read/short-vowels.webp", "eyJhbGciOiJIUzI1NiJ9.dm93ZWxz.a1s2d3f4"),
    audio: signed("lesson-audio/learning-to-read/short-vowels.mp3", "eyJhbGciOiJIUzI1NiJ9.dm93ZWwtYXVkaW8.g5h6j7k8"),
  },
  {
    slug: "piano",
    title: "Piano",
    lesson: "Finding middle C",
    summary: "Find middle C on any keyboard and play your first five-note melody with the right hand.",
    image: signed("lesson-images/piano/middle-c.webp", "eyJhbGciOiJIUzI1NiJ9.bWlkZGxlLWM.z1x2c3v4"),
    audio: signed("lesson-audio/piano/middle-c.mp3", "eyJhbGciOiJIUzI1NiJ9.bWlkZGxlLWMtYXVkaW8.b5n6m7l8"),
  },
];

function lessonCard(course) {
  const picture = h("img", { class: "lesson-image", alt: course.lesson, src: lessonImageSource(course.image) });
  picture.addEventListener("error", () => picture.replaceWith(h("div", { class: "lesson-image missing", text: "The picture is not available right now." })), { once: true });
  const note = h("p", { class: "status", role: "status", text: "Preparing the narration…" });
  const audio = h("audio", { controls: true, preload: "metadata", "aria-label": `Narration: ${course.lesson}` });
  audio.addEventListener("loadedmetadata", () => (note.textContent = ""));
  audio.addEventListener("error", () => (note.textContent = "The narration is not available right now."));
  lessonAudioSource(course.audio).then((source) => (audio.src = source));
  return card(null, picture, h("h2", { class: "lesson-title", text: course.lesson }), h("p", { class: "muted", text: course.summary }), audio, note);
}

export function coursesView({ params, query }) {
  const slug = params.course ?? query.get("course");
  const course = COURSES.find((c) => c.slug === slug) ?? COURSES[0];
  const list = h(
    "nav",
    { class: "course-tabs", "aria-label": "Courses" },
    COURSES.map((c) => h("a", { href: `/lessons?course=${c.slug}`, "data-route": true, class: c === course ? "current" : null, "aria-current": c === course ? "page" : null, text: c.title })),
  );
  return {
    title: "Courses",
    node: h("div", {}, pageHeader("Courses", "Lessons for children and adults, at your own pace.", h("a", { href: "/courses/", class: "button ghost", text: "All courses" })), list, lessonCard(course)),
  };
}
