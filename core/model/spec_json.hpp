// The JSON form of model specifications and their expressions: a compact deterministic writer and a strict
// reader.
//
// The reader accepts at most 127 nested arrays and objects counted from the outermost value of the text it
// is given. The writers refuse, with a ModelError, any specification whose text that reader would refuse:
// nesting beyond the limit, or a NaN or infinite number (which would be written as null, and null is not a
// number when read back).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/model/spec.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace zorvik_core::model::spec {

namespace json = zorvik_platform::json;

// Nesting accepted by the reader, counted from the outermost value of the whole text.
inline constexpr std::uint32_t json_max_depth = 127;

// ----- expressions
// Nesting levels of an expression's JSON text (an object per node, one more for an operand array or a field
// object).
std::uint64_t expr_json_depth(const MuExpr& expr);
// Appends the expression; refuses a non-finite constant and a tree nested beyond the reader's limit.
std::expected<void, ModelError> write_mu_expr(json::Writer& w, const MuExpr& expr);
json::Status read_mu_expr(json::Reader& r, MuExpr& out);
// [["name",expr],...]
std::expected<void, ModelError> write_named_exprs(json::Writer& w, const NamedExprs& list);

// ----- records inside a specification
void write_hyper_param(json::Writer& w, const HyperParam& h);
json::Status read_hyper_param(json::Reader& r, HyperParam& out);
void write_sigma(json::Writer& w, const std::optional<SigmaSpec>& s);
json::Status read_sigma(json::Reader& r, std::optional<SigmaSpec>& out);
void write_family(json::Writer& w, LikelihoodFamily family);
json::Status read_family(json::Reader& r, LikelihoodFamily& out);
void write_prior(json::Writer& w, const PriorSpec& prior);
json::Status read_prior(json::Reader& r, PriorSpec& out);
std::expected<void, ModelError> write_likelihood(json::Writer& w, const LikelihoodSpec& lik);
json::Status read_likelihood(json::Reader& r, LikelihoodSpec& out);

// ----- the specification
// Appends the member `key` holding the specification to the enclosing object. Fails, leaving a partial text,
// when the specification holds a non-finite number or the text would nest deeper than the reader accepts.
std::expected<void, ModelError> write_model_spec(json::Writer& w, std::string_view key, const ModelSpec& spec);
// Reads one specification at the reader's position; the data maps stay empty.
json::Status read_model_spec(json::Reader& r, ModelSpec& out);

// The specification alone as a whole text, and a whole text read back.
std::expected<std::string, ModelError> model_spec_to_json(const ModelSpec& spec);
json::Result<ModelSpec> model_spec_from_json(std::string_view text);

}  // namespace zorvik_core::model::spec
