#pragma once
// The reader of the KeePass 2 XML export: one streaming pass over the document with expat, a
// small state machine of open elements, groups and the entry being read. Group paths become
// folders, entries of the recycle bin are reported as trashed, entry history is ignored, and
// values stored enciphered and attachments are dropped with a warning.
//
// The document may declare no DOCTYPE (so no entity can be defined, internal or external), and
// elements nest at most 256 deep.

#include <string_view>

#include "quorel/import/error.hpp"
#include "quorel/import/sink.hpp"

namespace quorel::import {

inline constexpr std::size_t kMaxXmlDepth = 256;

// Invalid "XML di KeePass" for malformed XML, a DOCTYPE, an undefined entity or a document
// without Root; Invalid "XML troppo annidato" past 256 open elements; UnknownFormat when the root
// element is not KeePassFile; the sink's TooManyEntries.
ImportResult<void> import_keepass_xml(std::string_view text, ImportSink& sink);

}  // namespace quorel::import
