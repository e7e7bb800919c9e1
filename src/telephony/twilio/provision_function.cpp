// The call function of Twilio SIP: its generated source, its hash, and its deployment to a Twilio
// Functions service (service, environment and function created once; version, build and
// deployment at every change of the source).
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include "core/i18n.h"
#include "telephony/twilio/provision.h"

namespace vortell::telephony::twilio {

namespace asio = boost::asio;

namespace {

constexpr i18n::Text kLService{"Serviciul Twilio Functions", "Twilio Functions service", "Servizio Twilio Functions",
                               "Servicio de Twilio Functions"};
constexpr i18n::Text kLEnvironment{"Mediul funcției", "Function environment", "Ambiente della funzione",
                                   "Entorno de la función"};
constexpr i18n::Text kLFunctionOp{"Funcția", "The function", "La funzione", "La función"};
constexpr i18n::Text kLCode{"Codul funcției", "Function code", "Codice della funzione", "Código de la función"};
constexpr i18n::Text kLBuild{"Compilarea funcției", "Function build", "Build della funzione",
                             "Compilación de la función"};
constexpr i18n::Text kLDeploy{"Publicarea funcției", "Function deployment", "Pubblicazione della funzione",
                              "Publicación de la función"};
constexpr i18n::Text kNoDomain{"Twilio nu a întors domeniul funcției.", "Twilio didn't return the function's domain.",
                               "Twilio non ha restituito il dominio della funzione.",
                               "Twilio no devolvió el dominio de la función."};
constexpr i18n::Text kBuildFailed{
    "Compilarea funcției Twilio a eșuat (vezi Twilio Console → Functions).",
    "The Twilio function build failed (see Twilio Console → Functions).",
    "La build della funzione Twilio non è riuscita (vedi Twilio Console → Functions).",
    "La compilación de la función de Twilio falló (consulta Twilio Console → Functions)."};
// The 3 minutes are fixed words here, while wait_for_build measures against
// options_.build_timeout, so a change of one has to be carried over to the other by hand.
constexpr i18n::Text kBuildTimeout{
    "Compilarea funcției Twilio nu s-a terminat în 3 minute. Încearcă din nou.",
    "The Twilio function build didn't finish within 3 minutes. Try again.",
    "La build della funzione Twilio non è terminata entro 3 minuti. Riprova.",
    "La compilación de la función de Twilio no terminó en 3 minutos. Inténtalo de nuevo."};
constexpr i18n::Text kAlready{"deja publicată (https://{}{})", "already published (https://{}{})",
                              "già pubblicata (https://{}{})", "ya publicada (https://{}{})"};
constexpr i18n::Text kPublished{"publicată la https://{}{}", "published at https://{}{}", "pubblicata su https://{}{}",
                                "publicada en https://{}{}"};

// This value is written into the generated source, so changing it changes the hash as well:
// function_outdated then reports a deployed function as outdated, and the next run of function()
// publishes a new version.
constexpr int kRingTimeoutS = 20;

// Reads one text field from an answer that has no record type of its own. A value that isn't an
// object, a missing key and a field of another type, such as null or a number, all give none, so
// callers handle a single case.
std::optional<std::string> string_field(const json::Value& v, const char* name) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

namespace provision {

// Gives the SHA-256 of the text as 64 lowercase hex digits, two for each of the 32 bytes: the high
// half first, so the byte 0x3F becomes "3f". The result is stored and compared as text, so a
// change of letter case or algorithm would make each stored hash count as different.
std::string code_hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// Depends on nothing but the domain name and constants, so the same domain gives the same text
// each time. The hash comparison rests on this: a time or a random value in the source would cause
// a new deployment at every run.
std::string function_script(std::string_view domain_name) {
    // The SIP address goes in as a JSON string literal, so no domain text can change the code.
    // Nothing secret is in the source: Twilio passes the call's own parameters in.
    const std::string address = json::dump(json::Value("sip:" + std::string(kSipUser) + "@" + std::string(domain_name)));
    const std::string path = json::dump(json::Value(std::string(kFunctionPath)));
    // The script answers two requests for one call. The first dials the SIP address; when that
    // dial ends, Twilio requests the action address with step=after, and the script ends a
    // completed call, dials fb, or rejects as busy if there is no fb. fb travels in the action's
    // query, percent-encoded: a bare "+" would arrive as a space and fail the pattern, which wants
    // "+" and 7 to 15 digits. Header values are percent-encoded first and the whole address is
    // XML-escaped last, so the joining "&" becomes "&amp;". Any edit to this text, even in its
    // comments, changes the hash.
    return R"js(// Apelurile numerelor Twilio ajung la aplicația Vortell, înregistrată prin SIP, fără tunel.
// Fișier generat de aplicație: modificările se pierd la următoarea conectare.
const SIP_ADDRESS = )js" + address + R"js(;
const RING_TIMEOUT = )js" + std::to_string(kRingTimeoutS) + R"js(;
const PATH = )js" + path + R"js(;

function esc(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function answer(callback, verbs) {
  const doc = '<?xml version="1.0" encoding="UTF-8"?><Response>' + verbs + '</Response>';
  if (typeof Twilio !== 'undefined' && Twilio.Response) {
    const response = new Twilio.Response();
    response.appendHeader('Content-Type', 'text/xml');
    response.setBody(doc);
    return callback(null, response);
  }
  return callback(null, doc);
}

exports.handler = function (context, event, callback) {
  const fb = typeof event.fb === 'string' && /^\+[1-9][0-9]{6,14}$/.test(event.fb) ? event.fb : null;
  if (event.step === 'after') {
    const status = event.DialCallStatus;
    if (status === 'completed' || status === 'answered') return answer(callback, '');
    if (fb) return answer(callback, '<Dial>' + esc(fb) + '</Dial>');
    return answer(callback, '<Reject reason="busy"/>');
  }
  const param = (name) => encodeURIComponent(event[name] == null ? '' : String(event[name]));
  const headers = [
    'X-Vortell-ParentSid=' + param('CallSid'),
    'X-Vortell-To=' + param('To'),
    'X-Vortell-From=' + param('From'),
  ];
  if (event.ForwardedFrom) {
    headers.push('X-Vortell-ForwardedFrom=' + encodeURIComponent(String(event.ForwardedFrom).slice(0, 32)));
  }
  let action = PATH + '?step=after';
  if (fb) action += '&fb=' + encodeURIComponent(fb);
  return answer(
    callback,
    '<Dial answerOnBridge="true" timeout="' + RING_TIMEOUT + '" action="' + esc(action) + '">' +
      '<Sip>' + esc(SIP_ADDRESS + '?' + headers.join('&')) + '</Sip></Dial>'
  );
};
)js";
}

// Decides from the stored record alone, without a request. With no function domain or no SIP
// domain there is nothing deployed to compare, so the answer is false; a deployed function without
// a stored hash counts as outdated.
bool function_outdated(const sip::TwilioSipResources& r) {
    if (!r.function_domain || !r.domain_name) return false;
    return !r.code_hash || *r.code_hash != code_hash(function_script(*r.domain_name));
}

}  // namespace provision

// Asks for the status at once, then again after each pause, until the build completes, fails or
// runs out of time. A failed status request ends the wait immediately, without another try.
Task<json::Value> Provisioner::wait_for_build(std::string status_url) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto status = co_await api_.get_value(status_url, kLBuild.str());
        if (!status) co_return fail(std::move(status).error());
        // A missing status matches neither word below, so it is treated like a build still in
        // progress and the polling goes on until the time limit.
        const auto state = string_field(*status, "status");
        if (state == "completed") co_return std::move(*status);
        if (state == "failed") co_return fail(AppError::make(ErrorCode::internal, i18n::Phrase(kBuildFailed)));
        // The limit is checked after the status, so a build found completed on the last poll still
        // counts. The wait can therefore last longer than the limit, by up to one pause and one
        // request.
        if (std::chrono::steady_clock::now() - started > options_.build_timeout)
            co_return fail(AppError::make(ErrorCode::timeout, i18n::Phrase(kBuildTimeout)));
        // The pause suspends this coroutine only; the thread stays free for other work.
        timer.expires_after(options_.poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Brings the deployment up to date and returns the text to show. Each resource created once is
// saved before the next is requested, so a run that stops halfway continues from the first missing
// one. r is a local copy of the stored record and has to be read again after each save, or the
// later steps would miss the new SIDs.
Task<std::string> Provisioner::function(sip::StoredAccount& account) {
    auto r = res(account);
    // The SIP domain has to be stored before this step, because its name is part of the generated
    // source.
    if (!r.domain_name) co_return fail(AppError::make(ErrorCode::internal, "domeniul lipsește"));
    const std::string script = provision::function_script(*r.domain_name);
    const std::string hash = provision::code_hash(script);
    const std::string services = serverless_ + "/v1/Services";
    const std::string path(provision::kFunctionPath);

    // The stored service may have been deleted at Twilio. Only a clear "not there" leads to a new
    // one; a failed check stops the run, so a network error can't produce a second service. The
    // reset touches the local copy alone, and the stored record stays as it was until a
    // replacement exists.
    if (r.service_sid) {
        auto found = co_await exists(services + "/" + *r.service_sid, kLService.str());
        if (!found) co_return fail(std::move(found).error());
        if (!*found) r.service_sid.reset();
    }
    if (!r.service_sid) {
        const std::string unique = "vortell-" + provision::short_rand();
        // The function needs no credentials of the account: none are put in its context.
        FormFields form{{"UniqueName", unique},
                        {"FriendlyName", std::string(provision::kFriendlyName)},
                        {"IncludeCredentials", "false"},
                        {"UiEditable", "false"}};
        auto created = co_await api_.post_form(services, std::move(form), kLService.str());
        if (!created) co_return fail(std::move(created).error());
        auto sid = provision::sid_of(*created);
        if (!sid) co_return fail(std::move(sid).error());
        // The environment, function and build belonged to the previous service, so their SIDs are
        // dropped in the same save that stores the new one. Clearing the hash also keeps the
        // shortcut below from reporting the code as already published.
        auto saved = save(account, [&](sip::TwilioSipResources& x) {
            x.service_sid = *sid;
            x.service_unique_name = unique;
            x.environment_sid.reset();
            x.function_sid.reset();
            x.build_sid.reset();
            x.function_domain.reset();
            x.code_hash.reset();
        });
        if (!saved) co_return fail(std::move(saved).error());
        r = res(account);
    }
    // An absent hash is unequal to any text, so a deployment that never finished doesn't stop
    // here. The service check has to come first, or a deleted service with a matching hash would
    // be reported as published.
    if (r.code_hash == hash && r.function_domain) co_return i18n::format(kAlready, *r.function_domain, path);

    const std::string service = services + "/" + *r.service_sid;
    // The domain is taken only from the answer that creates the environment, so the SID and the
    // domain are saved together and the lack of either leads here.
    if (!r.environment_sid || !r.function_domain) {
        FormFields form{{"UniqueName", "production"}};
        auto created = co_await api_.post_form(service + "/Environments", std::move(form), kLEnvironment.str());
        if (!created) co_return fail(std::move(created).error());
        auto sid = provision::sid_of(*created);
        if (!sid) co_return fail(std::move(sid).error());
        auto domain = string_field(*created, "domain_name");
        if (!domain) co_return fail(AppError::make(ErrorCode::provider, i18n::Phrase(kNoDomain)));
        auto saved = save(account, [&](sip::TwilioSipResources& x) {
            x.environment_sid = *sid;
            x.function_domain = *domain;
        });
        if (!saved) co_return fail(std::move(saved).error());
        r = res(account);
    }
    // The function resource is a named container without code. It is created once, and each change
    // of the source is added to it as a version.
    if (!r.function_sid) {
        FormFields form{{"FriendlyName", "vortell"}};
        auto created = co_await api_.post_form(service + "/Functions", std::move(form), kLFunctionOp.str());
        if (!created) co_return fail(std::move(created).error());
        auto sid = provision::sid_of(*created);
        if (!sid) co_return fail(std::move(sid).error());
        auto saved = save(account, [&](sip::TwilioSipResources& x) { x.function_sid = *sid; });
        if (!saved) co_return fail(std::move(saved).error());
        r = res(account);
    }

    // Path has to be the same constant that the script uses in its action address, otherwise the
    // request after the dial wouldn't reach this function. "protected" makes Twilio accept only
    // requests carrying its own valid signature. The file name and content type on Content send
    // the script as a file, while the other parts are plain fields.
    std::vector<platform::http::FormPart> parts{
        {"Path", path, std::nullopt, std::nullopt},
        {"Visibility", "protected", std::nullopt, std::nullopt},
        {"Content", script, "vortell.js", "application/javascript"},
    };
    // Code is uploaded through the upload_ address, unlike the other requests here, which go to
    // serverless_. Both SIDs are sure to be set by this point.
    auto version = co_await api_.post_multipart(
        upload_ + "/v1/Services/" + *r.service_sid + "/Functions/" + *r.function_sid + "/Versions", std::move(parts),
        kLCode.str());
    if (!version) co_return fail(std::move(version).error());
    auto version_sid = provision::sid_of(*version);
    if (!version_sid) co_return fail(std::move(version_sid).error());

    // The hash covers the source only, so changing the runtime here doesn't by itself cause a new
    // build for a function already published.
    FormFields build_form{{"FunctionVersions", *version_sid}, {"Runtime", "node22"}};
    auto build = co_await api_.post_form(service + "/Builds", std::move(build_form), kLBuild.str());
    if (!build) co_return fail(std::move(build).error());
    auto build_sid = provision::sid_of(*build);
    if (!build_sid) co_return fail(std::move(build_sid).error());
    // Twilio builds in the background after accepting the request, and only a completed build can
    // be deployed, so the deployment has to wait for this result.
    auto built = co_await wait_for_build(service + "/Builds/" + *build_sid + "/Status");
    if (!built) co_return fail(std::move(built).error());

    FormFields deploy_form{{"BuildSid", *build_sid}};
    auto deployed = co_await api_.post_form(service + "/Environments/" + *r.environment_sid + "/Deployments",
                                            std::move(deploy_form), kLDeploy.str());
    if (!deployed) co_return fail(std::move(deployed).error());
    // The hash is stored last, as the mark of a finished deployment. After a failure in any step
    // above, the old hash or none remains, and the next run uploads, builds and deploys again.
    auto saved = save(account, [&](sip::TwilioSipResources& x) {
        x.build_sid = *build_sid;
        x.code_hash = hash;
    });
    if (!saved) co_return fail(std::move(saved).error());
    co_return i18n::format(kPublished, *r.function_domain, path);
}

}  // namespace vortell::telephony::twilio
