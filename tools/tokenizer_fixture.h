// A byte-level BPE "tokenizer.json" with Whisper's multilingual vocabulary layout, for
// test models and tokenizer tests. Self-contained: the standard library and
// nlohmann/json only, so any tool or test can compile it in.
//
// Ids 0..51865 (51,866 in all):
//   0..255         the 256 byte tokens, in the byte-to-unicode order of byte-level BPE
//                  (id 220 is "Ġ", the space byte)
//   256..          the word tokens below, then the intermediate tokens their merges
//                  build, in the order the merges create them
//   ..50256        fillers "Ġtok<id>", which no merge produces
//   50257          "<|endoftext|>"
//   50258          "<|startoftranscript|>"
//   50259..50358   the 100 language tokens, "<|en|>" first (see kLanguages)
//   50359..50364   "<|translate|>", "<|transcribe|>", "<|startoflm|>",
//                  "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"
//   50365..51865   timestamps "<|0.00|>" .. "<|30.00|>" in steps of 0.02
// Every id from 50257 on is an added token marked special.
//
// Word tokens, in id order from 256 (so "Ġhello" is 256 and "Ġworld" 257): the
// whole words of kWordTokens, each with the leading "Ġ" of a word that follows a
// space, then the word pieces of kWordPieces, without it. A piece continues the word
// before it: " testing" is "Ġtest" + "ing", " dictation" is "Ġdict" + "ation".
// Byte-level BPE over the merges turns each of these words into its single token.
// Look ids up by text (Tokenizer::token_to_id) rather than hard-coding them past 255.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace talmoro::fixtures {

inline constexpr std::array<std::string_view, 40> kWordTokens = {
    "Ġhello",   "Ġworld",  "Ġthe", "Ġquick", "Ġbrown", "Ġfox",    "Ġjumps", "Ġover",    "Ġlazy", "Ġdog",
    "ĠHello",   "ĠThe",    "Ġa",   "Ġis",    "Ġthis",  "Ġtest",   "Ġof",    "Ġand",     "Ġto",   "Ġin",
    "Ġit",      "Ġspeech", "Ġone", "Ġtwo",   "Ġthree", "Ġfour",   "Ġfive",  "Ġyes",     "Ġno",   "Ġgood",
    "Ġmorning", "Ġthank",  "Ġyou", "Ġdict",  "Ġtrans", "Ġrecord", "Ġmodel", "Ġwhisper", "Ġtext", "Ġword"};

inline constexpr std::array<std::string_view, 7> kWordPieces = {"ing", "ation", "ed", "ly",
                                                                "er",  "cribe", "ion"};

// The language codes of the language tokens, in id order from 50259.
inline constexpr std::array<std::string_view, 100> kLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

inline constexpr unsigned kTestVocabSize = 51866;

// The whole "tokenizer.json" text.
std::string whisper_test_tokenizer_json();

} // namespace talmoro::fixtures
