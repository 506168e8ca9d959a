/*
 * Answers every lesson media request with a 503 plain-text refusal; the two housekeeping commands
 * report zero bytes and delete nothing.
 */
#include "lesson_media/lesson_media.h"

namespace kestrune::lesson_media {

void answer_request(fw::AppHandle, fw::SchemeRequest, fw::Responder responder) {
  responder.respond(fw::HttpAnswer{503, {{"Content-Type", "text/plain"}}, "Lesson media are not available in this version yet."});
}

std::uint64_t lesson_media_bytes(const fw::AppHandle&) { return 0; }
void drop_lesson_media(const fw::AppHandle&) {}

}  // namespace kestrune::lesson_media
