#pragma once

#include <cstdint>
#include <string>

#include "aiml/f_AIElementFactory.hpp"

namespace vesk {

// The template elements. Each registers its tag names and evaluates one occurrence of a tag;
// names served by one class are told apart by exact (lower-case) comparison.

// bot: the bot property named by "name"; the content is not skipped.
class TAIBotElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// Every unregistered name: the tag's own markup, copied unchanged.
class TAIDefaultElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// get: a predicate; the start-tag form's content is the default for an empty one.
class TAIGetElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// star, thatstar, topicstar: a wildcard capture, trimmed.
class TAIxStarElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// learn, learnf: holding categories (AIML 2.0), teaches them (their <eval> parts evaluated
// first): learn to the current user, learnf to every user and kept for the next start. A learn
// holding text loads the AIML files it names from the home and yields the mask.
class TAILearnElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// set: stores its collapsed content as a predicate and yields it.
class TAISetElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// sr: the reply to the first input capture.
class TAISrElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// think: evaluates its content for its effects only.
class TAIThinkElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// srai: the reply to its content (or, when empty, to the first input capture).
class TAISraiElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// random: one li drawn uniformly; only the drawn one is evaluated.
class TAIRandomElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
    // Seeds the draws made on the calling thread, so a run can be repeated.
    static void Seed(std::uint32_t seed);
};

// condition: block form (name and value) or list form (li items).
class TAIConditionElement : public TAITemplateElement {
  public:
    // Rounds of one list condition whose items say <loop/>; past them it stops (logged).
    static constexpr int MaxLoops = 100;
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;

  private:
    // Set by <loop/> while the chosen item is evaluated (on the thread evaluating it).
    static thread_local bool LoopAsked;
};

// br: one space.
class TAIBrElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// uppercase, lowercase, formal, sentence: the content with its letter case changed.
class TAICaseElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// that, justbeforethat, botsaid: the bot's last sentence or the one before.
class TAIThatElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// version, getversion: the engine's version text.
class TAIVersionElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// id, get_ip: "0".
class TAIidElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// size, getsize: the number of categories loaded.
class TAISizeElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// date: today's local date in the short date format.
class TAIDateElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// gossip: appends its content to "<home>gossip.log" and yields it.
class TAIGossipElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// input, justthat, beforethat: an earlier user input.
class TAIInputElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// person, person2, gender: the empty-element form yields the first input capture as it is.
class TAISubstElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// javascript: the "alt" text; the script is never run or shown.
class TAIJScriptElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// system: the "alt" text; no command is ever run.
class TAISystemElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// forget: clears every predicate of the current user.
class TAIForgetElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override;
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override;
};

// The version text of the engine.
inline constexpr const char* AIVersionText = "ZADIDizov v1.5";

}  // namespace vesk
