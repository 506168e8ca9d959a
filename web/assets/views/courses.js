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

const MEDIA_LOST = {
  both: "This lesson's picture and narration could not be reached right now. Try again later.",
  narration: "This lesson's narration could not be reached right now. Try again later.",
  picture: "This lesson's picture could not be reached right now.",
};

function lessonCard(course) {
  // The placeholder stands until the picture has loaded, so a picture that
  // cannot be had never shows as a broken image; then it goes, and the note
  // says why.
  const frame = h("div", { class: "lesson-image placeholder", role: "img", "aria-label": course.lesson });
  const picture = h("img", { class: "lesson-image", alt: course.lesson });
  // The player shows once there is narration to play.
  const audio = h("audio", { controls: true, preload: "metadata", hidden: true, "aria-label": `Narration: ${course.lesson}` });
  const note = h("p", { class: "status", role: "status" });
  const lost = { picture: false, narration: false };
  const tell = () => {
    note.textContent =
      lost.picture && lost.narration ? MEDIA_LOST.both
      : lost.narration ? MEDIA_LOST.narration
      : lost.picture ? MEDIA_LOST.picture
      : audio.hidden ? "Preparing the narration…"
      : "";
  };
  picture.addEventListener("load", () => frame.replaceWith(picture), { once: true });
  picture.addEventListener("error", () => ((lost.picture = true), frame.classList.add("missing"), tell()), { once: true });
  audio.addEventListener("loadedmetadata", () => ((audio.hidden = false), (lost.narration = false), tell()));
  audio.addEventListener("error", () => ((audio.hidden = true), (lost.narration = true), tell()));
  tell();
  picture.src = lessonImageSource(course.image);
  lessonAudioSource(course.audio).then((source) => (audio.src = source));
  return card(null, frame, h("h2", { class: "lesson-title", text: course.lesson }), h("p", { class: "muted", text: course.summary }), note, audio);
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
