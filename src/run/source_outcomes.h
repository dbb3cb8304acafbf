// Private to run/: what a reading step's outcome means, in one place, for
// the run (its note) and for the pipeline's feed (how a unit's decoding
// went).
#pragma once

#include "picture/picture_access.h"
#include "run/run.h"

struct outcome_meaning {
  run_note note;            // none: the run goes on
  unit_decoding decoding;   // for a unit: decoded, damaged or no_memory
};

inline outcome_meaning meaning_of(source_outcome outcome) {
  switch (outcome) {
    case source_outcome::ready:
      return {run_note::none, unit_decoding::decoded};
    case source_outcome::cannot_open:
      return {run_note::cannot_open, unit_decoding::damaged};
    case source_outcome::no_memory:
      return {run_note::out_of_memory, unit_decoding::no_memory};
    case source_outcome::not_a_picture:
    case source_outcome::refused:
    case source_outcome::damaged:
      break;
  }
  return {run_note::not_jpeg_or_tiff, unit_decoding::damaged};
}
