// Every text the tool prints, in Swedish, written here once in UTF-8 (the
// console's encoding is platform/console_output.h's to give them).
#pragma once

namespace texts {

// Usage, printed as three texts in this order when arguments are missing.
inline constexpr const char* usage_example = "Exempel på korrekt användning av programmet:\n\n";
inline constexpr const char* usage_command = "  kvadrakart bild.tif 2\n\n";
inline constexpr const char* usage_rules =
    "Bilden får vara TIFF eller JPEG och förhållandet\n"
    "bredd/höjd måste vara exakt lika med två. Resulterande\n"
    "bilden är kvadratisk och får dimensionen ursprunglig\n"
    "bredd / siffran som anges efter filnamnet.\n";

// Errors and the warnings of the conversion run; %s stands for a path or
// name. Whether a text starts on a line of its own (after the progress
// marks) is the run's to say: the text itself does not begin with a line
// break.
inline constexpr const char* cannot_open = "Filnamnet %s är inte korrekt.\n";
inline constexpr const char* not_jpeg_or_tiff = "Filen %s är inte en korrekt JPEG eller TIFF.";
inline constexpr const char* wrong_shape = "Fel dimension på bilden.";
inline constexpr const char* scale_replaced = "Skalningssiffran ej korrekt, väljer den till 2.\n";
inline constexpr const char* target_too_small = "Skalningssiffran ger en för liten bild.\n";
inline constexpr const char* out_of_memory = "Minnet räcker inte till bilden.\n";
inline constexpr const char* save_failed = "Kunde inte spara filen %s.\n";
// After the last mark, when a JPEG's data ended before its picture did, or
// is wrong in places: the result is saved with what the decoder filled in.
inline constexpr const char* picture_cut_short = "Filen %s tar slut i förtid; bilden blir ofullständig.\n";
inline constexpr const char* picture_corrupt = "Filen %s har skadade data; bilden kan bli felaktig.\n";
// After the last mark, when another program wrote the source while it was
// read: no result is saved.
inline constexpr const char* source_changed = "Filen %s ändrades medan den lästes; bilden sparas inte.\n";

// The progress bar: a ruler of one underscore for each of its marks, then
// a mark for each tenth of the rows; and the fill's two range errors. The
// ruler is made from the count, so that the two change together.
inline constexpr int progress_marks = 10;
struct ruler_text {
  char text[progress_marks + 2];
  constexpr ruler_text() : text{} {
    for (int i = 0; i < progress_marks; ++i) text[i] = '_';
    text[progress_marks] = '\n';
  }
};
inline constexpr ruler_text ruler_of_marks{};
inline constexpr const char* progress_ruler = ruler_of_marks.text;
inline constexpr const char* progress_mark = "x";
inline constexpr const char* range_error_low = "Ett fel uppstod (1).\n";
inline constexpr const char* range_error_high = "Ett fel uppstod (2).\n";

// The line break that starts a text on a line of its own.
inline constexpr const char* line_break = "\n";

}  // namespace texts

// ---- The messages: each text the run ends or warns with, what stands for
// its %s, and the exit status it gives ------------------------------------

// The exit statuses. An interruption ends the process as its signal does
// (on Windows with STATUS_CONTROL_C_EXIT).
enum exit_status : int {
  exit_saved = 0,            // the whole result is written (a scale of 0 replaced by 2 included)
  exit_no_result = 1,        // no result is written: every refusal and failure
  exit_usage = 2,            // the usage text, for fewer than two arguments
  exit_saved_damaged = 3,    // a result is written, from a source whose data ended early or is wrong in places
};

// What stands for a message's %s.
enum class message_argument { nothing, path, result_name };

// A message, and the exit status of a run that says it: an error's is
// exit_no_result; a warning's, where the run goes on, exit_saved or, for
// a damaged source, exit_saved_damaged (the run's status is its ending
// message's, else its warnings' highest).
struct message {
  const char* text;
  message_argument argument;
  exit_status status;
};

namespace messages {

inline constexpr message cannot_open{texts::cannot_open, message_argument::path, exit_no_result};
inline constexpr message not_jpeg_or_tiff{texts::not_jpeg_or_tiff, message_argument::path, exit_no_result};
inline constexpr message wrong_shape{texts::wrong_shape, message_argument::nothing, exit_no_result};
inline constexpr message scale_replaced{texts::scale_replaced, message_argument::nothing, exit_saved};
inline constexpr message target_too_small{texts::target_too_small, message_argument::nothing, exit_no_result};
inline constexpr message out_of_memory{texts::out_of_memory, message_argument::nothing, exit_no_result};
inline constexpr message save_failed{texts::save_failed, message_argument::result_name, exit_no_result};
inline constexpr message range_error_low{texts::range_error_low, message_argument::nothing, exit_no_result};
inline constexpr message range_error_high{texts::range_error_high, message_argument::nothing, exit_no_result};
inline constexpr message cut_short{texts::picture_cut_short, message_argument::path, exit_saved_damaged};
inline constexpr message corrupt{texts::picture_corrupt, message_argument::path, exit_saved_damaged};
inline constexpr message source_changed{texts::source_changed, message_argument::path, exit_no_result};

// Every message, for the tests that read them all.
inline constexpr const message* every[] = {&cannot_open,     &not_jpeg_or_tiff, &wrong_shape,      &scale_replaced,
                                           &target_too_small, &out_of_memory,   &save_failed,      &range_error_low,
                                           &range_error_high, &cut_short,       &corrupt,          &source_changed};

}  // namespace messages
