#include "velanor/names.hpp"

#include <algorithm>

#include "velanor/py.hpp"

namespace velanor::names {

std::string key(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::ptrdiff_t find(std::string_view name, const std::vector<std::string>& known) {
    const std::string k = key(name);
    for (std::size_t i = 0; i < known.size(); ++i)
        if (key(known[i]) == k) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

namespace {

// Levenshtein distance (insertions, deletions, substitutions).
std::size_t edits(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Whether every character of a appears in b, in order ("evaptemp" in
// "evaporatingtemp").
bool within(const std::string& a, const std::string& b) {
    std::size_t j = 0;
    for (const char c : a) {
        while (j < b.size() && b[j] != c) ++j;
        if (j == b.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

// The fewest edits, except that a name written short (its letters in order
// inside a known name) is first matched among the names it abbreviates:
// "evap_temp" is evaporating_temp, not "city", which is as many edits away.
// A name one slip from a known one (a letter wrong, missing or extra, two
// letters swapped: at most kSlipEdits) is that name, though its letters may
// also lie in order inside a longer one ("n_nodse" is n_nodes, not
// condenser_overload_severity).
std::size_t closest(std::string_view name, const std::vector<std::string>& known) {
    constexpr std::size_t kSlipEdits = 2;
    const std::string k = key(name);
    std::size_t best = 0, best_edits = static_cast<std::size_t>(-1);
    std::size_t nearest = 0, nearest_edits = static_cast<std::size_t>(-1);
    bool best_within = false;
    for (std::size_t i = 0; i < known.size(); ++i) {
        const std::string candidate = key(known[i]);
        const bool in = !k.empty() && within(k, candidate);
        const std::size_t e = edits(k, candidate);
        if ((in && !best_within) || (in == best_within && e < best_edits)) best = i, best_edits = e, best_within = in;
        if (e < nearest_edits) nearest = i, nearest_edits = e;
    }
    return nearest_edits <= kSlipEdits ? nearest : best;
}

std::vector<std::string> strings(nb::handle iterable, const std::string& name) {
    std::vector<std::string> out;
    for (nb::handle item : py::iterate(iterable, name.c_str()))
        out.push_back(py::text(item, (name + "[" + std::to_string(out.size()) + "]").c_str()));
    return out;
}

nb::object match(nb::handle name, const std::vector<std::string>& known, const std::string& field,
                 const std::string& what, Unknown unknown, const std::string& consequence) {
    const std::string given = py::text(name, field.c_str());
    if (const std::ptrdiff_t i = find(given, known); i >= 0) return nb::str(known[i].c_str(), known[i].size());
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    std::string message = field + " = " + py::str(nb::repr(name)) + " is not a known " + what + " (" + list + ")";
    if (!known.empty()) message += "; closest: " + py::str(nb::repr(nb::str(known[closest(given, known)].c_str())));
    if (unknown == Unknown::Refuse) py::raise_value(message);
    if (!consequence.empty()) message += "; " + consequence;
    py::warn_from_caller(message);
    return nb::borrow(name);
}

}  // namespace velanor::names
