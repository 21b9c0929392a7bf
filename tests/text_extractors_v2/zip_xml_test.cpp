/*
 * Tests the two layers under the office extractors: a zip reader that works on bytes in memory and
 * a pull reader for XML. Sound archives come from the test zip writer, and most of the broken ones
 * are cut from a sound one. For XML, a helper flattens what the reader reports into one string, so
 * that node order, names, values and failure are compared at once.
 */
#include "text_extractors_v2/xml_reader.h"
#include "text_extractors_v2/zip_archive.h"

#include "text_extractors_v2/zip_writer.h"

#include <gtest/gtest.h>

namespace tx = velmor::text_extractors_v2;
using velmor::core::ErrorKind;
using velmor::testing::zip_bytes;

namespace {

TEST(ZipArchive, ListsAndReadsParts) {
  const std::string big(100'000, 'x');
  auto zip = tx::ZipArchive::from_bytes(zip_bytes({{"[Content_Types].xml", "<Types/>"}, {"xl/a.xml", big}}));
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  EXPECT_EQ(zip->entry_names(), (std::vector<std::string>{"[Content_Types].xml", "xl/a.xml"}));
  // value_or turns a failed read into an ordinary mismatch.
  EXPECT_EQ(zip->read("xl/a.xml").value_or(""), big);
  EXPECT_EQ(zip->read("[Content_Types].xml").value_or(""), "<Types/>");
  const auto missing = zip->read("xl/b.xml");
  ASSERT_FALSE(missing.ok());
  // The kind lets a caller tell an absent part from a damaged one.
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(ZipArchive, APartThatInflatesPastTheLimitIsRefused) {
  // The repeated digit deflates to far less than 10,000 bytes, so only the inflated size can trip
  // the limit. The limit applies to each entry: the archive opens and the small part stays
  // readable.
  auto zip = tx::ZipArchive::from_bytes(zip_bytes({{"big.xml", std::string(200'000, '0')}, {"small.xml", "ok"}}),
                                        tx::ZipLimits{.max_entry_bytes = 10'000});
  ASSERT_TRUE(zip.ok());
  const auto big = zip->read("big.xml");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(ErrorKind::InvalidInput));
  EXPECT_EQ(zip->read("small.xml").value_or(""), "ok");
}

TEST(ZipArchive, BrokenInputIsAParseError) {
  const std::string good = zip_bytes({{"a.xml", std::string(5000, 'a')}, {"b.xml", "b"}});
  static constexpr char kJunk[] = "\x00\x01\x02 not a zip at all \xff\xfe";  // its inner NUL bytes kept, the final one not
  // A zip keeps its directory at the end, so both cuts lose it although the bytes before them are
  // sound.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"junk", std::string(kJunk, sizeof kJunk - 1)},
      {"cut before the directory", good.substr(0, good.size() / 2)},
      {"only the local header", good.substr(0, 40)},
  };
  for (const auto& [name, bytes] : cases) {
    auto zip = tx::ZipArchive::from_bytes(bytes);
    EXPECT_FALSE(zip.ok()) << name;
  }
}

// A flat trace of what the reader reports, one line per node.
std::string trace(std::string_view xml) {
  tx::XmlReader r(xml);
  std::string out;
  while (true) {
    auto more = r.next();
    // Whatever was reported before the fault stays in front of the word "error".
    if (!more.ok()) return out + "error";
    if (!*more) return out;
    switch (r.node()) {
      case tx::XmlNode::StartElement:
        // An empty element is marked with "/" after its name and gets no end line, as the reader
        // reports no end node for it.
        out += "<" + r.name() + (r.is_empty_element() ? "/" : "");
        for (const auto& a : r.attributes()) out += " " + a.name + "=" + a.value;
        out += ">";
        break;
      case tx::XmlNode::EndElement: out += "</" + r.name() + ">"; break;
      case tx::XmlNode::Text: out += "T(" + r.value() + ")"; break;
      case tx::XmlNode::CData: out += "C(" + r.value() + ")"; break;
      case tx::XmlNode::EntityReference: out += "&" + r.name() + ";"; break;
      // Comments, processing instructions and other nodes leave no mark in the trace.
      default: break;
    }
  }
}

TEST(XmlReader, ReportsNodesWithQualifiedNames) {
  // The malformed inputs give "error" alone, without "<a>" in front, because in texts this short
  // the fault is reported before the first node.
  const std::pair<const char*, const char*> cases[] = {
      {"<a x='1'><b:c xmlns:b='u' y='2'/>t &amp; u<![CDATA[<raw>]]></a>",
       "<a x=1><b:c/ xmlns:b=u y=2>T(t & u)C(<raw>)</a>"},
      {"<?xml version='1.0'?><!-- c --><r><?pi x?></r>", "<r></r>"},
      // A declared entity stays a reference; nothing is fetched or expanded.
      {"<!DOCTYPE r [<!ENTITY e 'boom'>]><r>&e;</r>", "<r>&e;</r>"},
      {"<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><r>&x;</r>", "<r>&x;</r>"},
      {"<a><b></a>", "error"},
      {"<a>", "error"},
      {"", "error"},
      {"plain text", "error"},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(trace(xml), want) << xml;
}

TEST(XmlReader, ElementTextAndSkips) {
  tx::XmlReader r("<r><si><t>a</t><rPh><t>skip</t></rPh><t xml:space='preserve'> b</t></si></r>");
  // value_or(false) makes an error count as the end of input, so either one stops the test.
  ASSERT_TRUE(r.next().value_or(false));
  ASSERT_TRUE(r.next().value_or(false));
  ASSERT_TRUE(r.next().value_or(false));  // first <t>
  // The read ends on the closing tag of <t>, so the next step lands on <rPh>.
  EXPECT_EQ(tx::read_element_text(r).value_or("?"), "a");
  ASSERT_TRUE(r.next().value_or(false));  // <rPh>
  EXPECT_EQ(r.name(), "rPh");
  // The skip stops on the end tag of <rPh>, not after it; otherwise the next step would miss the
  // second <t>.
  ASSERT_TRUE(r.skip_subtree().ok());
  EXPECT_EQ(r.node(), tx::XmlNode::EndElement);
  ASSERT_TRUE(r.next().value_or(false));
  EXPECT_EQ(tx::read_element_text(r).value_or("?"), " b");
}

}  // namespace
