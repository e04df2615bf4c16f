#pragma once

#include <string_view>

#include "storage/XmlParser.hpp"

namespace vesk {

// Tokenises a well-formed UTF-8 document of the plain kind AIML and settings files are
// (declaration, elements, attributes, text with the predefined and numeric entities, comments,
// CDATA) into doc, with the same parts expat's events give. Returns false, leaving doc without
// parts, for anything else: a malformed document, a DOCTYPE, a processing instruction, a
// non-ASCII name, another encoding. The caller then hands the text to expat, which reports
// what is wrong; this scanner only takes the common case off its hands, several times faster.
bool ScanPlainXml(std::string_view buffer, TXmlDocument& doc);

}  // namespace vesk
