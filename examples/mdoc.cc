// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include "examples/mdoc.h"

#include <string.h>

namespace mdoc {
namespace {

// How an mdoc macro prints its arguments.
enum class Mdoc {
  kText,        // the arguments as they are (Pa, Ev, Vt, Ar, ...)
  kFlag,        // each argument behind a dash (Fl)
  kXref,        // name(section) (Xr)
  kFunction,    // name(arg, arg) (Fn)
  kEnclose,     // the rest of the line between two marks (Dq, Qq, Pq, ...)
  kMark,        // one mark (Do, Dc, Po, Pc, ...)
  kNoSpace,     // no blank before what follows (Ns)
  kPrefix,      // its argument, no blank after it (Pf)
  kName,        // the page's name when no argument is given (Nm)
  kWord,        // a fixed word and its argument (Ux, Bx, Ox, ...)
  kApostrophe,  // an apostrophe set close on both sides (Ap)
};

struct MdocMacro {
  std::string_view name;
  Mdoc kind;
  std::string_view open, close;  // for kEnclose and kMark: the marks; for
                                 // kWord: the word; for kText: the text of
                                 // the macro given no argument
};

// The callable macros: a word of a macro line naming one of these is that
// macro, not text.
constexpr MdocMacro kMdocMacros[] = {
    {"Ad", Mdoc::kText, "", ""},          {"An", Mdoc::kText, "", ""},
    {"Ar", Mdoc::kText, "file ...", ""},  {"Cd", Mdoc::kText, "", ""},
    {"Cm", Mdoc::kText, "", ""},          {"Dv", Mdoc::kText, "", ""},
    {"Em", Mdoc::kText, "", ""},          {"Er", Mdoc::kText, "", ""},
    {"Ev", Mdoc::kText, "", ""},          {"Fa", Mdoc::kText, "", ""},
    {"Ft", Mdoc::kText, "", ""},          {"Ic", Mdoc::kText, "", ""},
    {"Li", Mdoc::kText, "", ""},          {"Lk", Mdoc::kText, "", ""},
    {"Ms", Mdoc::kText, "", ""},          {"Mt", Mdoc::kText, "", ""},
    {"No", Mdoc::kText, "", ""},          {"Pa", Mdoc::kText, "~", ""},
    {"St", Mdoc::kText, "", ""},          {"Sx", Mdoc::kText, "", ""},
    {"Sy", Mdoc::kText, "", ""},          {"Tn", Mdoc::kText, "", ""},
    {"Va", Mdoc::kText, "", ""},          {"Vt", Mdoc::kText, "", ""},
    {"Ta", Mdoc::kText, "", ""},          {"Fl", Mdoc::kFlag, "", ""},
    {"Xr", Mdoc::kXref, "", ""},          {"Fn", Mdoc::kFunction, "", ""},
    {"Nm", Mdoc::kName, "", ""},          {"Ns", Mdoc::kNoSpace, "", ""},
    {"Pf", Mdoc::kPrefix, "", ""},        {"Ap", Mdoc::kApostrophe, "", ""},
    {"Dq", Mdoc::kEnclose, "\"", "\""},   {"Qq", Mdoc::kEnclose, "\"", "\""},
    {"Sq", Mdoc::kEnclose, "'", "'"},     {"Ql", Mdoc::kEnclose, "'", "'"},
    {"Pq", Mdoc::kEnclose, "(", ")"},     {"Bq", Mdoc::kEnclose, "[", "]"},
    {"Op", Mdoc::kEnclose, "[", "]"},     {"Aq", Mdoc::kEnclose, "<", ">"},
    {"Brq", Mdoc::kEnclose, "{", "}"},    {"Do", Mdoc::kMark, "\"", ""},
    {"Dc", Mdoc::kMark, "", "\""},        {"Qo", Mdoc::kMark, "\"", ""},
    {"Qc", Mdoc::kMark, "", "\""},        {"So", Mdoc::kMark, "'", ""},
    {"Sc", Mdoc::kMark, "", "'"},         {"Po", Mdoc::kMark, "(", ""},
    {"Pc", Mdoc::kMark, "", ")"},         {"Bo", Mdoc::kMark, "[", ""},
    {"Bc", Mdoc::kMark, "", "]"},         {"Oo", Mdoc::kMark, "[", ""},
    {"Oc", Mdoc::kMark, "", "]"},         {"Ao", Mdoc::kMark, "<", ""},
    {"Ac", Mdoc::kMark, "", ">"},         {"Bro", Mdoc::kMark, "{", ""},
    {"Brc", Mdoc::kMark, "", "}"},        {"Eo", Mdoc::kMark, "", ""},
    {"Ec", Mdoc::kMark, "", ""},          {"Fo", Mdoc::kMark, "", "("},
    {"Fc", Mdoc::kMark, "", ")"},         {"Ux", Mdoc::kWord, "UNIX", ""},
    {"Bx", Mdoc::kWord, "BSD", ""},       {"Ox", Mdoc::kWord, "OpenBSD", ""},
    {"Nx", Mdoc::kWord, "NetBSD", ""},    {"Fx", Mdoc::kWord, "FreeBSD", ""},
    {"Dx", Mdoc::kWord, "DragonFly", ""}, {"Bsx", Mdoc::kWord, "BSD/OS", ""},
    {"At", Mdoc::kWord, "AT&T UNIX", ""},
};

const MdocMacro* mdoc_macro(std::string_view word) {
  // Every name is two or three letters, the first a capital: most words of
  // a line are rejected here.
  if (word.size() < 2 || word.size() > 3 || word[0] < 'A' || word[0] > 'Z') {
    return nullptr;
  }
  for (const MdocMacro& m : kMdocMacros) {
    if (m.name[0] == word[0] && m.name == word) return &m;
  }
  return nullptr;
}

// Punctuation that mdoc sets against the word before it, and that ends a
// macro's arguments.
bool closes(std::string_view w) {
  return w.size() == 1 && strchr(".,:;)]?!", w[0]) != nullptr;
}
bool opens(std::string_view w) { return w == "(" || w == "["; }

// Text pieces joined by blanks, except where mdoc sets them close.
class Pieces {
 public:
  void add(std::string_view text) {
    if (text.empty()) return;
    if (!out_.empty() && !tight_) out_ += ' ';
    out_ += text;
    tight_ = false;
  }
  void add_close(std::string_view text) {
    out_ += text;
    tight_ = false;
  }
  void tight() { tight_ = true; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool tight_ = false;
};

// The text of mdoc macro words from w[i] on, a macro word first.
void mdoc_words(const std::vector<std::string>& w, std::size_t i,
                const std::string& page_name, Pieces& out) {
  while (i < w.size()) {
    const MdocMacro* m = mdoc_macro(w[i]);
    if (m == nullptr) {  // text, or punctuation set against it
      if (closes(w[i])) {
        out.add_close(w[i]);
      } else {
        out.add(w[i]);
        if (opens(w[i])) out.tight();
      }
      ++i;
      continue;
    }
    ++i;
    // The macro's own arguments: up to the next macro or punctuation.
    std::size_t end = i;
    while (end < w.size() && !mdoc_macro(w[end]) && !closes(w[end])) ++end;
    switch (m->kind) {
      case Mdoc::kText:
        if (end == i) out.add(m->open);
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kFlag:
        if (end == i) out.add("-");
        for (; i < end; ++i) out.add("-" + w[i]);
        break;
      case Mdoc::kName:
        if (end == i) out.add(page_name);
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kXref:
        if (i < end) {
          std::string ref = w[i++];
          if (i < end) ref += "(" + w[i++] + ")";
          out.add(ref);
        }
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kFunction:
        if (i < end) {
          std::string call = w[i++] + "(";
          for (std::size_t first = i; i < end; ++i) {
            if (i > first) call += ", ";
            call += w[i];
          }
          out.add(call + ")");
        }
        break;
      case Mdoc::kEnclose: {
        // Everything up to the trailing punctuation of the line.
        std::size_t last = w.size();
        while (last > i && closes(w[last - 1])) --last;
        Pieces inner;
        mdoc_words(std::vector<std::string>(w.begin() + i, w.begin() + last), 0,
                   page_name, inner);
        out.add(std::string(m->open) + inner.take() + std::string(m->close));
        i = last;
        break;
      }
      case Mdoc::kMark:
        if (!m->open.empty()) {
          out.add(m->open);
          out.tight();
        }
        for (; i < end; ++i) out.add(w[i]);
        if (!m->close.empty()) out.add_close(m->close);
        break;
      case Mdoc::kNoSpace:
        out.tight();
        break;
      case Mdoc::kPrefix:
        if (i < w.size()) {
          out.add(w[i++]);
          out.tight();
        }
        break;
      case Mdoc::kWord:
        out.add(m->open);
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kApostrophe:
        out.add_close("'");
        out.tight();
        break;
    }
  }
}

}  // namespace

bool is_macro(std::string_view word) { return mdoc_macro(word) != nullptr; }

bool is_punctuation(std::string_view word) { return closes(word); }

std::string text(const std::vector<std::string>& words,
                 const std::string& page_name) {
  Pieces out;
  mdoc_words(words, 0, page_name, out);
  return out.take();
}

}  // namespace mdoc
