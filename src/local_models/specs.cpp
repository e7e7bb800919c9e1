/*
 * Holds the built-in catalogue of local models as constant tables and answers lookups over them.
 * The file tables give each artefact's address path, saved name, size and digest; the catalogue
 * entries view those tables and add the texts, engine and kind. A caller finds an entry by id or
 * walks them all, then turns each of its files into a full address, with the host chosen at that
 * moment. Texts are stored in four languages and resolved when they are asked for. Nothing here
 * changes after start-up, so the functions take no lock, and the pointers and spans they return
 * stay valid while the program runs.
 */
#include "local_models/specs.h"

#include <array>

#include "core/test_bases.h"

namespace vortell::local_models {

namespace {

using K = LocalModelKind;
using E = LocalEngine;
using T = i18n::Text;

// No trailing slash: the paths in the tables start with one, and url_of joins the two as they are.
constexpr std::string_view kHost = "https://huggingface.co";
// Used for the files whose last field is true, the sherpa-onnx release archives below; the other
// files come from kHost.
constexpr std::string_view kReleaseHost = "https://github.com";
// The name under which tests point the file host at this machine (core/test_bases.h).
constexpr std::string_view kHostOverride = "model_host";


// Every file larger than 64 KiB is verified before its model is marked ready, by the SHA-256
// pinned here (each digest is the one independent public manifests give for the exact artefact);
// so is every small configuration file whose digest is known. Nothing the host says about a file
// (its headers, its published digests) is taken into account. Addresses name a fixed revision of
// their collection wherever one is known, so an upstream change never reaches them; where none is
// named ("main"), the pinned digest (or, for a small file, the size) still fixes the content: a
// file changed upstream fails its check and nothing is marked ready.

// The whisper.cpp model collection at one fixed revision: the published GGML files, stored as
// "model.bin".
constexpr FileSpec kWhisperTurbo[] = {
    {"/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo.bin", "model.bin",
     1624555275, "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"}};
// Saved as "model.bin" like the other Whisper models, so the file name does not tell two models
// apart: each one needs a folder of its own, or the second download would replace the first. The
// file is about 35% of the full turbo model (574041195 of 1624555275 bytes), and its digest is its
// own, since quantizing changes the content.
constexpr FileSpec kWhisperTurboQ5[] = {
    {"/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin",
     "model.bin", 574041195, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"}};
constexpr FileSpec kWhisperMedium[] = {
    {"/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-medium.bin", "model.bin",
     1533763059, "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"}};
constexpr FileSpec kWhisperSmall[] = {
    {"/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small.bin", "model.bin",
     487601967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"}};
// The revision in the path is the same in all five Whisper tables. Moving one of them to another
// revision means taking its size and digest again from that revision, because the three values
// describe one exact file.
constexpr FileSpec kWhisperBase[] = {
    {"/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin", "model.bin",
     147951465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"}};

// Piper voices, from one fixed revision of the voice collection: the ONNX model and its
// configuration. Mihai's configuration has no known digest; at this revision its address serves
// one content only, and its size is checked.
constexpr FileSpec kPiperMihai[] = {
    {"/rhasspy/piper-voices/resolve/5ec43b186ef915a195d3ddbcfd9916e76c503c3f/"
     "ro/ro_RO/mihai/medium/ro_RO-mihai-medium.onnx",
     "model.onnx", 63221984, "ac9e1be65c059279c53500f11e8c276657c7e48a2d33b733add35dbe75748e29"},
    {"/rhasspy/piper-voices/resolve/5ec43b186ef915a195d3ddbcfd9916e76c503c3f/"
     "ro/ro_RO/mihai/medium/ro_RO-mihai-medium.onnx.json",
     "voice.onnx.json", 6164, std::nullopt}};
// Both files carry a digest here, although the configuration, at 4885 bytes, is under the 64 KiB
// limit above which one is required. The saved names are those of the other Piper voices, so the
// voice is told by its model folder. download_size gives 63201294 + 4885 = 63206179 bytes.
constexpr FileSpec kPiperLessac[] = {
    {"/rhasspy/piper-voices/resolve/5ec43b186ef915a195d3ddbcfd9916e76c503c3f/"
     "en/en_US/lessac/medium/en_US-lessac-medium.onnx",
     "model.onnx", 63201294, "5efe09e69902187827af646e1a6e9d269dee769f9877d17b16b1b46eeaaf019f"},
    {"/rhasspy/piper-voices/resolve/5ec43b186ef915a195d3ddbcfd9916e76c503c3f/"
     "en/en_US/lessac/medium/en_US-lessac-medium.onnx.json",
     "voice.onnx.json", 4885, "efe19c417bed055f2d69908248c6ba650fa135bc868b0e6abb3da181dab690a0"}};
// The voice model has exactly the size of Mihai's, 63221984 bytes, so a size check alone could not
// tell the two apart if a path were mixed up; the digest does.
constexpr FileSpec kPiperAmy[] = {
    {"/rhasspy/piper-voices/resolve/5ec43b186ef915a195d3ddbcfd9916e76c503c3f/"
     "en/en_US/amy/medium/en_US-amy-medium.onnx",
     "model.onnx", 63221984, "cf9ccdec59f05adee47173f6fb4d89e8b0c5f30c178748d2572fe4efd1d2724c"},
    {"/rhasspy/piper-voices/resolve/5ec43b186ef915a195d3ddbcfd9916e76c503c3f/"
     "en/en_US/amy/medium/en_US-amy-medium.onnx.json",
     "voice.onnx.json", 6289, "27490c2197e3e7b566b051fc0b1dae21200e72b44c209731419effdbbe0789e5"}};
// sherpa-onnx's text-to-speech release archives.
constexpr FileSpec kSupertonic[] = {
    {"/k2-fsa/sherpa-onnx/releases/download/tts-models/sherpa-onnx-supertonic-3-tts-int8-2026-05-11.tar.bz2",
     "model.tar.bz2", 128774318, "82fa96f91c4ef8abaae3a14a3f4153facf88bed821d1f7331cec2700f432c427", true}};
// The last field, true here and for Supertonic, makes url_of use kReleaseHost instead of kHost.
// The size and digest describe the compressed archive as it is downloaded, not the files inside
// it, so the space an unpacked model takes cannot be read from this table.
constexpr FileSpec kKokoro[] = {{"/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-multi-lang-v1_0.tar.bz2",
                                 "model.tar.bz2", 349886476,
                                 "60703707bc05ccd48d60e1eb723f38b07d6e474795a0b6a588d7220400e0f7a4", true}};
// The only catalogue files addressed at "main" instead of a fixed revision. config.json is 655
// bytes, below the 64 KiB limit, and is held by its size alone; the tokenizer and the weights are
// far above it and must keep their digests. If the collection replaces one of these files, its
// size and digest have to be updated here together. The whole download is 655 + 17082730 +
// 470641600 = 487724985 bytes.
constexpr FileSpec kE5[] = {
    {"/intfloat/multilingual-e5-small/resolve/main/config.json", "config.json", 655, std::nullopt},
    {"/intfloat/multilingual-e5-small/resolve/main/tokenizer.json", "tokenizer.json", 17082730,
     "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39"},
    {"/intfloat/multilingual-e5-small/resolve/main/model.safetensors", "model.safetensors", 470641600,
     "1a55775f53449dac10a2bcbc312469fac40b96d53198c407081a831f81c98477"}};

// For entries with no file of their own to fetch: those Ollama runs and those without an engine
// yet. Being empty, it makes download_size fall back to the entry's own size figure, so an entry
// that uses it has to give one.
constexpr std::span<const FileSpec> kNoFiles{};

// Each row gives, in order: id, name, description, stored quality label, files, size used when
// there are no files, engine, kind, recommended flag, coming-soon flag, Ollama name, translated
// name. Texts are written in the order Romanian, English, Italian, Spanish. Ids must be unique,
// since a lookup stops at the first match. A row with files leaves the size at 0, because the sum
// of its files is used. For the Ollama rows the id is "ollama:" followed by the Ollama name. The
// array length is written out, so a new row needs 22 raised too, or the code does not compile.
const std::array<ModelSpec, 22> kCatalog = {{
    {"whisper-large-v3-turbo", "Whisper large-v3-turbo",
     T{"OpenAI Whisper large-v3-turbo, format GGML (whisper.cpp). Multilingv.",
       "OpenAI Whisper large-v3-turbo, GGML format (whisper.cpp). Multilingual.",
       "OpenAI Whisper large-v3-turbo, formato GGML (whisper.cpp). Multilingue.",
       "OpenAI Whisper large-v3-turbo, formato GGML (whisper.cpp). Multilingüe."},
     "Suportată", kWhisperTurbo, 0, E::whisper, K::stt, true, false, std::nullopt, std::nullopt},
    {"whisper-large-v3-turbo-q5_0", "Whisper large-v3-turbo (q5_0)",
     T{"Aceleași ponderi, cuantizate pe 5 biți: de ~3 ori mai mic pe disc și în memorie.",
       "The same weights, quantized to 5 bits: ~3 times smaller on disk and in memory.",
       "Gli stessi pesi, quantizzati a 5 bit: ~3 volte più piccolo su disco e in memoria.",
       "Los mismos pesos, cuantizados a 5 bits: ~3 veces más pequeño en disco y en memoria."},
     "Suportată", kWhisperTurboQ5, 0, E::whisper, K::stt, false, false, std::nullopt, std::nullopt},
    {"whisper-medium", "Whisper medium",
     T{"OpenAI Whisper medium, format GGML. Multilingv.", "OpenAI Whisper medium, GGML format. Multilingual.",
       "OpenAI Whisper medium, formato GGML. Multilingue.", "OpenAI Whisper medium, formato GGML. Multilingüe."},
     "Suportată", kWhisperMedium, 0, E::whisper, K::stt, false, false, std::nullopt, std::nullopt},
    {"whisper-small", "Whisper small",
     T{"OpenAI Whisper small, format GGML. Multilingv, mai puțin precis decât medium.",
       "OpenAI Whisper small, GGML format. Multilingual, less accurate than medium.",
       "OpenAI Whisper small, formato GGML. Multilingue, meno preciso di medium.",
       "OpenAI Whisper small, formato GGML. Multilingüe, menos preciso que medium."},
     "Suportată", kWhisperSmall, 0, E::whisper, K::stt, false, false, std::nullopt, std::nullopt},
    {"whisper-base", "Whisper base",
     T{"OpenAI Whisper base, format GGML. Cel mai mic; precizie mai scăzută, potrivit pentru calculatoare mai puțin "
       "puternice.",
       "OpenAI Whisper base, GGML format. The smallest; lower accuracy, suited to less powerful computers.",
       "OpenAI Whisper base, formato GGML. Il più piccolo; precisione inferiore, adatto a computer meno potenti.",
       "OpenAI Whisper base, formato GGML. El más pequeño; menor precisión, adecuado para ordenadores menos potentes."},
     "Suportată", kWhisperBase, 0, E::whisper, K::stt, false, false, std::nullopt, std::nullopt},
    {"piper-ro_RO-mihai-medium", "Mihai (română)",
     T{"Voce Piper în română, masculină, calitate medie, 22 kHz.",
       "Romanian Piper voice, male, medium quality, 22 kHz.",
       "Voce Piper in rumeno, maschile, qualità media, 22 kHz.",
       "Voz Piper en rumano, masculina, calidad media, 22 kHz."},
     "Nativă", kPiperMihai, 0, E::piper, K::tts, true, false, std::nullopt,
     T{"Mihai (română)", "Mihai (Romanian)", "Mihai (rumeno)", "Mihai (rumano)"}},
    {"piper-en_US-lessac-medium", "Lessac (engleză SUA)",
     T{"Voce Piper în engleză (SUA), calitate medie, 22 kHz.", "Piper voice in English (US), medium quality, 22 kHz.",
       "Voce Piper in inglese (USA), qualità media, 22 kHz.", "Voz Piper en inglés (EE. UU.), calidad media, 22 kHz."},
     "Nu (engleză)", kPiperLessac, 0, E::piper, K::tts, false, false, std::nullopt,
     T{"Lessac (engleză SUA)", "Lessac (US English)", "Lessac (inglese USA)", "Lessac (inglés EE. UU.)"}},
    {"piper-en_US-amy-medium", "Amy (engleză SUA)",
     T{"Voce Piper feminină în engleză (SUA), calitate medie, 22 kHz.",
       "Female Piper voice in English (US), medium quality, 22 kHz.",
       "Voce Piper femminile in inglese (USA), qualità media, 22 kHz.",
       "Voz Piper femenina en inglés (EE. UU.), calidad media, 22 kHz."},
     "Nu (engleză)", kPiperAmy, 0, E::piper, K::tts, false, false, std::nullopt,
     T{"Amy (engleză SUA)", "Amy (US English)", "Amy (inglese USA)", "Amy (inglés EE. UU.)"}},
    {"supertonic-3", "Supertonic 3 (10 voci românești)",
     T{"Supertone Supertonic 3 (~99 M parametri, ONNX int8), 31 de limbi, 10 voci (5 feminine, 5 masculine), "
       "44,1 kHz. Licență OpenRAIL-M: utilizarea comercială e permisă, dar ascultătorii trebuie să afle că vorbesc cu "
       "o voce generată (spune-o în salutul agentului), iar persoanele reale nu pot fi imitate.",
       "Supertone Supertonic 3 (~99 M parameters, ONNX int8), 31 languages, 10 voices (5 female, 5 male), 44.1 kHz. "
       "OpenRAIL-M license: commercial use is allowed, but listeners must be told they're talking to a generated voice "
       "(say so in the agent's greeting) and real people can't be imitated.",
       "Supertone Supertonic 3 (~99 M parametri, ONNX int8), 31 lingue, 10 voci (5 femminili, 5 maschili), 44,1 kHz. "
       "Licenza OpenRAIL-M: l'uso commerciale è consentito, ma chi ascolta deve sapere che parla con una voce generata "
       "(dillo nel saluto dell'agente) e non si possono imitare persone reali.",
       "Supertone Supertonic 3 (~99 M parámetros, ONNX int8), 31 idiomas, 10 voces (5 femeninas, 5 masculinas), "
       "44,1 kHz. Licencia OpenRAIL-M: se permite el uso comercial, pero quien escucha debe saber que habla con una voz "
       "generada (dilo en el saludo del agente) y no se puede imitar a personas reales."},
     "Nativă", kSupertonic, 0, E::supertonic, K::tts, false, false, std::nullopt,
     T{"Supertonic 3 (10 voci românești)", "Supertonic 3 (10 Romanian voices)", "Supertonic 3 (10 voci rumene)",
       "Supertonic 3 (10 voces rumanas)"}},
    {"kokoro-82m-v1", "Kokoro 82M (54 de voci, fără română)",
     T{"Kokoro-82M v1.0 (ONNX), 54 de voci în engleză (SUA și Marea Britanie), spaniolă, franceză, hindi, italiană, "
       "japoneză, portugheză braziliană și chineză; 24 kHz. NU vorbește română: potrivit doar pentru agenți în aceste "
       "limbi. Licență Apache 2.0.",
       "Kokoro-82M v1.0 (ONNX), 54 voices in English (US and UK), Spanish, French, Hindi, Italian, Japanese, Brazilian "
       "Portuguese and Chinese; 24 kHz. It does NOT speak Romanian: only suited to agents in these languages. Apache "
       "2.0 license.",
       "Kokoro-82M v1.0 (ONNX), 54 voci in inglese (USA e Regno Unito), spagnolo, francese, hindi, italiano, "
       "giapponese, portoghese brasiliano e cinese; 24 kHz. NON parla rumeno: adatto solo ad agenti in queste lingue. "
       "Licenza Apache 2.0.",
       "Kokoro-82M v1.0 (ONNX), 54 voces en inglés (EE. UU. y Reino Unido), español, francés, hindi, italiano, "
       "japonés, portugués de Brasil y chino; 24 kHz. NO habla rumano: solo sirve para agentes en estos idiomas. "
       "Licencia Apache 2.0."},
     "Nu (fără română)", kKokoro, 0, E::kokoro, K::tts, false, false, std::nullopt,
     T{"Kokoro 82M (54 de voci, fără română)", "Kokoro 82M (54 voices, no Romanian)",
       "Kokoro 82M (54 voci, senza rumeno)", "Kokoro 82M (54 voces, sin rumano)"}},
    {"orpheus-3b", "Orpheus 3B (fără română)",
     T{"Canopy Labs Orpheus (Llama 3B + decodorul SNAC). În curând: are nevoie de un server LLM (llama.cpp) și de un "
       "decodor separat, fără vreo măsurătoare care să arate timp real pe Apple Silicon; are doar engleză și câteva "
       "limbi experimentale, fără română.",
       "Canopy Labs Orpheus (Llama 3B + the SNAC decoder). Coming soon: it needs an LLM server (llama.cpp) plus a "
       "separate decoder, with no measurement showing real time on Apple Silicon; it only has English and a few "
       "experimental languages, no Romanian.",
       "Canopy Labs Orpheus (Llama 3B + il decodificatore SNAC). In arrivo: richiede un server LLM (llama.cpp) e un "
       "decodificatore separato, senza misure che mostrino il tempo reale su Apple Silicon; ha solo l'inglese e alcune "
       "lingue sperimentali, niente rumeno.",
       "Canopy Labs Orpheus (Llama 3B + el decodificador SNAC). Próximamente: necesita un servidor LLM (llama.cpp) y un "
       "decodificador aparte, sin mediciones que muestren tiempo real en Apple Silicon; solo tiene inglés y algunos "
       "idiomas experimentales, sin rumano."},
     "Nu (fără română)", kNoFiles, 2363760768ULL, E::none, K::tts, false, true, std::nullopt,
     T{"Orpheus 3B (fără română)", "Orpheus 3B (no Romanian)", "Orpheus 3B (senza rumeno)",
       "Orpheus 3B (sin rumano)"}},
    {"sesame-csm-1b", "Sesame CSM 1B (doar engleză)",
     T{"Sesame CSM-1B. În curând: rulează doar prin Python (Transformers sau MLX), fără un export ONNX oficial pe "
       "care să-l putem integra, iar viteza în timp real pe un Mac nu e confirmată; modelul e făcut pentru engleză, "
       "fără română. Sesame nu oferă un API public.",
       "Sesame CSM-1B. Coming soon: it only runs through Python (Transformers or MLX), with no official ONNX export we "
       "could integrate, and real-time speed on a Mac isn't confirmed; the model is made for English, no Romanian. "
       "Sesame doesn't offer a public API.",
       "Sesame CSM-1B. In arrivo: funziona solo tramite Python (Transformers o MLX), senza un export ONNX ufficiale da "
       "integrare, e la velocità in tempo reale su un Mac non è confermata; il modello è fatto per l'inglese, niente "
       "rumeno. Sesame non offre un'API pubblica.",
       "Sesame CSM-1B. Próximamente: solo funciona con Python (Transformers o MLX), sin una exportación ONNX oficial "
       "que podamos integrar, y la velocidad en tiempo real en un Mac no está confirmada; el modelo está hecho para "
       "inglés, sin rumano. Sesame no ofrece una API pública."},
     "Nu (doar engleză)", kNoFiles, 3105605000ULL, E::none, K::tts, false, true, std::nullopt,
     T{"Sesame CSM 1B (doar engleză)", "Sesame CSM 1B (English only)", "Sesame CSM 1B (solo inglese)",
       "Sesame CSM 1B (solo inglés)"}},
    {"xtts-v2", "XTTS v2",
     T{"Clonare de voce multilingvă (Coqui).", "Multilingual voice cloning (Coqui).",
       "Clonazione vocale multilingue (Coqui).", "Clonación de voz multilingüe (Coqui)."},
     "", kNoFiles, 1876049523ULL, E::none, K::tts, false, true, std::nullopt, std::nullopt},
    {"e5-multilingual-small", "Multilingual E5 small",
     T{"multilingual-e5-small, rulat în aplicație (fără Ollama, fără internet). Vectori cu 384 de dimensiuni.",
       "multilingual-e5-small, run inside the app (no Ollama, no internet). 384-dimension vectors.",
       "multilingual-e5-small, eseguito nell'app (senza Ollama, senza internet). Vettori a 384 dimensioni.",
       "multilingual-e5-small, ejecutado en la aplicación (sin Ollama, sin internet). Vectores de 384 dimensiones."},
     "Multilingv", kE5, 0, E::e5, K::embedding, true, false, std::nullopt, std::nullopt},
    {"ollama:bge-m3", "BGE-M3 (Ollama)",
     T{"Embedding-uri multilingve BAAI, rulate de Ollama. Vectori cu 1024 de dimensiuni.",
       "BAAI multilingual embeddings, run by Ollama. 1024-dimension vectors.",
       "Embedding multilingue BAAI, eseguiti da Ollama. Vettori a 1024 dimensioni.",
       "Embeddings multilingües de BAAI, ejecutados por Ollama. Vectores de 1024 dimensiones."},
     "Multilingv", kNoFiles, 1157672605ULL, E::ollama, K::embedding, false, false, "bge-m3", std::nullopt},
    {"ollama:nomic-embed-text", "nomic-embed-text (Ollama)",
     T{"Embedding-uri Nomic v1.5, rulate de Ollama; antrenat mai ales pe engleză.",
       "Nomic v1.5 embeddings, run by Ollama; trained mainly on English.",
       "Embedding Nomic v1.5, eseguiti da Ollama; addestrato soprattutto sull'inglese.",
       "Embeddings Nomic v1.5, ejecutados por Ollama; entrenado sobre todo en inglés."},
     "Limitată", kNoFiles, 274302450ULL, E::ollama, K::embedding, false, false, "nomic-embed-text", std::nullopt},
    {"ollama:gemma4:e4b", "Gemma 4 E4B",
     T{"Google Gemma 4, varianta E4B, rulat de Ollama.", "Google Gemma 4, E4B variant, run by Ollama.",
       "Google Gemma 4, variante E4B, eseguito da Ollama.", "Google Gemma 4, variante E4B, ejecutado por Ollama."},
     "", kNoFiles, 6583656505ULL, E::ollama, K::llm, false, false, "gemma4:e4b", std::nullopt},
    {"ollama:gemma4:12b", "Gemma 4 12B",
     T{"Google Gemma 4, 12 miliarde de parametri, rulat de Ollama.",
       "Google Gemma 4, 12 billion parameters, run by Ollama.",
       "Google Gemma 4, 12 miliardi di parametri, eseguito da Ollama.",
       "Google Gemma 4, 12 mil millones de parámetros, ejecutado por Ollama."},
     "", kNoFiles, 8021618941ULL, E::ollama, K::llm, false, false, "gemma4:12b", std::nullopt},
    {"ollama:qwen3.5:9b", "Qwen 3.5 9B",
     T{"Alibaba Qwen 3.5, 9 miliarde de parametri, rulat de Ollama.",
       "Alibaba Qwen 3.5, 9 billion parameters, run by Ollama.",
       "Alibaba Qwen 3.5, 9 miliardi di parametri, eseguito da Ollama.",
       "Alibaba Qwen 3.5, 9 mil millones de parámetros, ejecutado por Ollama."},
     "", kNoFiles, 6550825550ULL, E::ollama, K::llm, false, false, "qwen3.5:9b", std::nullopt},
    {"ollama:llama3.1:8b", "Llama 3.1 8B",
     T{"Meta Llama 3.1, 8 miliarde de parametri, rulat de Ollama.", "Meta Llama 3.1, 8 billion parameters, run by Ollama.",
       "Meta Llama 3.1, 8 miliardi di parametri, eseguito da Ollama.",
       "Meta Llama 3.1, 8 mil millones de parámetros, ejecutado por Ollama."},
     "", kNoFiles, 4920753328ULL, E::ollama, K::llm, false, false, "llama3.1:8b", std::nullopt},
    {"ollama:qwen3.5:4b", "Qwen 3.5 4B",
     T{"Alibaba Qwen 3.5, 4 miliarde de parametri, rulat de Ollama. Cel mai mic model cu unelte (căutare în documente, "
       "încheierea apelului).",
       "Alibaba Qwen 3.5, 4 billion parameters, run by Ollama. The smallest model with tools (document search, ending "
       "the call).",
       "Alibaba Qwen 3.5, 4 miliardi di parametri, eseguito da Ollama. Il modello più piccolo con strumenti (ricerca "
       "nei documenti, chiusura della chiamata).",
       "Alibaba Qwen 3.5, 4 mil millones de parámetros, ejecutado por Ollama. El modelo más pequeño con herramientas "
       "(búsqueda en documentos, fin de la llamada)."},
     "", kNoFiles, 3324173757ULL, E::ollama, K::llm, true, false, "qwen3.5:4b", std::nullopt},
    {"ollama:gemma3:4b", "Gemma 3 4B",
     T{"Google Gemma 3, 4 miliarde de parametri, rulat de Ollama. Nu suportă unelte: agentul nu poate căuta în "
       "documente și nu va încheia singur apelul.",
       "Google Gemma 3, 4 billion parameters, run by Ollama. It doesn't support tools: the agent can't search "
       "documents and won't end the call on its own.",
       "Google Gemma 3, 4 miliardi di parametri, eseguito da Ollama. Non supporta gli strumenti: l'agente non può "
       "cercare nei documenti e non chiuderà la chiamata da solo.",
       "Google Gemma 3, 4 mil millones de parámetros, ejecutado por Ollama. No admite herramientas: el agente no puede "
       "buscar en documentos ni terminará la llamada por sí solo."},
     "", kNoFiles, 3350272403ULL, E::ollama, K::llm, false, false, "gemma3:4b", std::nullopt},
}};

// Pairs the quality label as the catalogue writes it, in Romanian, with its four translations. The
// stored text is the lookup key, not only something to display, so correcting its wording means
// changing it in the catalogue rows as well.
struct Label {
    std::string_view stored;
    T text;
};
// Matching is exact, byte for byte, diacritics included. A new label in the catalogue needs a row
// here: without one nothing fails, but the Romanian text is shown in every language. The keys are
// all different, so the order of the rows does not matter.
const Label kLabels[] = {
    {"Nativă", T{"Nativă", "Native", "Nativa", "Nativa"}},
    {"Suportată", T{"Suportată", "Supported", "Supportata", "Compatible"}},
    {"Multilingv", T{"Multilingv", "Multilingual", "Multilingue", "Multilingüe"}},
    {"Limitată", T{"Limitată", "Limited", "Limitata", "Limitada"}},
    {"Nu (engleză)", T{"Nu (engleză)", "No (English)", "No (inglese)", "No (inglés)"}},
    {"Nu (doar engleză)", T{"Nu (doar engleză)", "No (English only)", "No (solo inglese)", "No (solo inglés)"}},
    {"Nu (fără română)", T{"Nu (fără română)", "No (no Romanian)", "No (senza rumeno)", "No (sin rumano)"}},
};

}  // namespace

// The text is a plain identifier, the same in every UI language. The switch has no default case,
// so a compiler that warns about unhandled enumerators can point here when an engine is added.
std::string_view engine_text(LocalEngine engine) {
    switch (engine) {
        case E::whisper: return "whisper";
        case E::piper: return "piper";
        case E::supertonic: return "supertonic";
        case E::kokoro: return "kokoro";
        case E::e5: return "e5";
        case E::ollama: return "ollama";
        // The value of the three entries that cannot be run yet (Orpheus, Sesame CSM and XTTS).
        // Callers get an empty text and have to treat it as having no engine.
        case E::none: return "";
    }
    // Reached only by a value that is none of the enumerators, for instance one cast from a
    // number; it then reads like "none" instead of running off the end of the function.
    return "";
}

// Uses the translated name when the entry has one and the plain name otherwise. "Whisper medium"
// is the same in every language and has no translations, while "Mihai (română)" becomes "Mihai
// (Romanian)" in English. Where both are given, the plain name repeats the Romanian translation,
// so a renamed model needs both changed.
std::string ModelSpec::ui_name() const { return display ? display->str() : std::string(name); }
std::string ModelSpec::ui_description() const { return description.str(); }
// ro_quality itself is the Romanian key of kLabels; anything shown to the user should come through
// here, so that it is translated.
std::string ModelSpec::ui_ro_quality() const { return specs::ro_quality_text(ro_quality); }

// Bytes to transfer for the entry, with two sources that are never added together: the files'
// sizes when there are files, the entry's own figure when there are none.
std::uint64_t ModelSpec::download_size() const {
    // The figure can exceed 32 bits: "ollama:gemma4:12b" gives 8021618941, above 4294967295, so
    // callers have to keep the result in 64 bits.
    if (files.empty()) return size_bytes;
    std::uint64_t sum = 0;
    // The sizes are those pinned in the tables, so the total is known before any request is made.
    // For Mihai it is 63221984 + 6164 = 63228148 bytes.
    for (const auto& f : files) sum += f.size;
    return sum;
}

// Built anew at each call and returned by value. The texts in it are string literals, which last
// as long as the program, so the result can be kept after the call.
FileSpec espeak_archive() {
    // No digest of the archive could be pinned, so it is never fetched: the voices take the
    // phoneme data from the system's espeak-ng data instead (piper::ensure_espeak). It comes back
    // into use once a digest is given here.
    return FileSpec{"/rhasspy/piper-phonemize/resolve/main/espeak-ng-data.zip", "espeak-ng-data.zip", 9037020,
                    std::nullopt};
}

namespace specs {

// A view of the table itself, in its written order, with the coming-soon entries included; a
// caller that wants only downloadable models has to filter them. Entries a test gives to Service
// are held there and do not appear here.
std::span<const ModelSpec> all() { return kCatalog; }

// Looks up a built-in entry by its whole id, case-sensitive; null when there is none, so callers
// check before use. "ollama:gemma3:4b" is found, but "gemma3:4b", the name Ollama knows it by, is
// not.
const ModelSpec* get(std::string_view id) {
    // The loop variable has to be a reference: its address is returned, and the address of a copy
    // would be dangling once the function ends.
    for (const auto& s : kCatalog) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Builds the address a file is fetched from. The test override is looked up at each call, so a
// test that sets it affects the addresses built afterwards and not those already handed out.
std::string url_of(const FileSpec& file) {
    std::string base;
    // An override takes the place of both hosts, so under test the release archives and the other
    // files are requested from the same base, and release_archive no longer matters.
    if (auto over = test_bases::lookup(kHostOverride)) {
        // Trailing slashes are cut because the path brings its own: a base ending in "//" loses
        // both, and the joined address has a single slash at that point. The check for an empty
        // base stops the loop when the override is nothing but slashes, since back() on an empty
        // string is undefined.
        base = *over;
        while (!base.empty() && base.back() == '/') base.pop_back();
    } else {
        base = std::string(file.release_archive ? kReleaseHost : kHost);
    }
    return base + std::string(file.path);
}

// Translates a stored quality label into the UI language. A text missing from kLabels comes back
// unchanged, so the caller still has something to show. For example "Limitată" gives "Limited" in
// English.
std::string ro_quality_text(std::string_view stored) {
    for (const auto& l : kLabels) {
        if (l.stored == stored) return l.text.str();
    }
    return std::string(stored);
}

// Names as Ollama knows them, without the "ollama:" prefix of the ids, in catalogue order. With
// the present table the result is the single name "qwen3.5:4b".
std::vector<std::string> recommended_llm_names() {
    std::vector<std::string> out;
    for (const auto& s : kCatalog) {
        // The kind has to be tested because the flag is set once for each kind of model: the
        // recommended speech-to-text, voice and embedding entries are passed over here. The last
        // test guards the dereference, so a recommended language model without an Ollama name is
        // skipped.
        if (s.recommended && s.kind == K::llm && s.ollama_name) out.emplace_back(*s.ollama_name);
    }
    return out;
}

}  // namespace specs

}  // namespace vortell::local_models
