#pragma once
// The application's own facts for the report (PelorinSetAnnotation): a fixed
// table of key=value slots that any thread may change at any time and the
// report reads without a lock and without allocating.
//
// Setters take turns through a flag of their own, held only while a slot is
// copied from buffers already filled (nothing under it can fault). Each slot
// has a sequence counter, odd while it is being written; the report copies a
// slot, tries again a few times when the counter was odd or moved under it,
// and leaves out a slot it cannot read whole. A crash, wherever it stops a
// setter, leaves nothing the report waits for.
#include <stdint.h>

struct ReportText;

const unsigned MaxAnnotations = 64;
const unsigned MaxAnnotationKey = 255;
const unsigned MaxAnnotationValue = 255;

// What PelorinSetAnnotation does; true when the key was set, replaced or
// removed (or was not set and value is null). False for a refused key (null,
// empty, longer than MaxAnnotationKey, holding '=' or a byte below 0x20), a
// full table, or setters that could not get their turn.
bool SetAnnotation(const char* key, const char* value);

// The extended report's "Annotations:" section: an empty line, the heading
// and one "  key=value" line per annotation, in the order the keys were first
// set. Nothing at all when no annotation is set.
void WriteAnnotationsSection(ReportText& out);

// Removes every annotation (for tests).
void ClearAnnotations();
