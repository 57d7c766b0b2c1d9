/*
 * Turns the words of a command line into a JSON-RPC request by way of a constant table.
 * BuildRpcRequest looks up the row for the first word, wraps the words and the row in a
 * CommandWords, and calls the row's builder, which fills a params object that is then sent off
 * under the row's method name. Builders read words by position or by flag prefix and report a
 * short line through the row's usage text, while bad numbers surface as the parser's own
 * exception. Secrets move into params as soon as they are read, so that one scoped wipe covers
 * them if a later step throws.
 */
#include "cli/command_table.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/rpc_call.h"
#include "cli/secret_input.h"
#include "util/json_wipe.h"
#include "util/secure_wipe.h"

namespace brivane::cli {
namespace {

using nlohmann::json;

// UnsignedUl goes through unsigned long, so where that type has 32 bits, values above 4294967295
// would be refused. The build stops there instead.
static_assert(sizeof(unsigned long) == sizeof(uint64_t), "stoul must cover the 64-bit range");

// Number kinds of params. Each follows its standard parser: leading blanks and a sign accepted,
// trailing text ignored; the parser's own exception ("stoi", "stoul", "stoull") on failure. The
// unsigned parsers let a leading minus wrap around.
int64_t Signed(const std::string& text) { return std::stoi(text); }
// "12abc" gives 12 and "-1" gives 18446744073709551615. Signed above differs in range too: it
// returns int64_t but parses an int, so 3000000000 throws where int has 32 bits.
uint64_t UnsignedUl(const std::string& text) { return std::stoul(text); }
// Kept apart from UnsignedUl because the name of the parser shows up in the error text a user
// sees.
uint64_t UnsignedUll(const std::string& text) { return std::stoull(text); }

// True for plain digits only: a sign, a blank or an empty text gives false. Size is not checked,
// so a digit string too long for 64 bits passes here and fails later in the number parser.
bool IsDecimalDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Declared ahead because the two types need each other: CommandWords refers to its row, and the
// row's builder takes a CommandWords.
struct CommandRow;

// The words of one command and the row that reads them. Word 1 is the first word after the
// command.
class CommandWords {
public:
    // Keeps references, not copies, so the argument list and the row must outlive this object.
    CommandWords(const std::vector<std::string>& args, const CommandRow& row) : args_(args), row_(row) {}

    const std::vector<std::string>& args() const { return args_; }
    // Words after the command, so "sendtoaddress a 5" counts 2. The list must hold at least the
    // command, or the subtraction wraps around; BuildRpcRequest refuses an empty list first.
    std::size_t count() const { return args_.size() - 1; }
    bool Has(std::size_t word) const { return word < args_.size(); }
    // A missing word throws std::out_of_range here, not the usage error, so callers test Has or
    // count first or use Required.
    const std::string& Word(std::size_t word) const { return args_.at(word); }

    // Word `word`, or the row's usage error when the line is shorter.
    const std::string& Required(std::size_t word) const;
    // Marked noreturn because builders dereference an optional right after the branch that calls
    // this.
    [[noreturn]] void Fail() const;

    // First "<prefix>..." word from word 1 on.
    std::optional<std::string> Flag(std::string_view prefix) const { return FindPrefixedArg(args_, prefix); }
    // Last "<prefix>..." word from word `from` on.
    std::optional<std::string> LastFlagFrom(std::string_view prefix, std::size_t from) const {
        std::optional<std::string> found;
        for (std::size_t i = from; i < args_.size(); ++i) {
            if (args_[i].starts_with(prefix)) {
                // Later matches overwrite earlier ones: "--verbosity=1 --verbosity=2" yields "2".
                // An empty last value also wins, and a number parser then rejects it.
                found = args_[i].substr(prefix.size());
            }
        }
        return found;
    }
    // Compares whole words, so "--no-rescan=1" does not count as "--no-rescan".
    bool ExactFrom(std::string_view flag, std::size_t from) const {
        for (std::size_t i = from; i < args_.size(); ++i) {
            if (args_[i] == flag) {
                return true;
            }
        }
        return false;
    }

    const CommandRow& row() const { return row_; }

private:
    const std::vector<std::string>& args_;
    const CommandRow& row_;
};

using ParamsBuilder = void (*)(const CommandWords& words, json& params);

struct CommandRow {
    std::string_view command;
    // Name sent to the node. It equals the typed command except for "health", which calls
    // "gethealth".
    std::string_view method;
    // A plain function pointer, which lets the whole table be constexpr.
    ParamsBuilder build;
    // Name of the single parameter of rows that take one (see StringWord1).
    std::string_view param;
    // Usage error; empty for rows whose only failures are number or secret errors.
    std::string_view usage;
};

const std::string& CommandWords::Required(std::size_t word) const {
    if (!Has(word)) {
        Fail();
    }
    return args_[word];
}

// Defined after CommandRow because it needs the complete type. A row whose builder can get here
// needs a usage text, or the user sees an empty error.
void CommandWords::Fail() const { throw std::runtime_error(std::string(row_.usage)); }

// A secret is copied into the params and the source copy wiped.
void PutSecret(json& params, const char* name, std::optional<std::string>& secret) {
    // An absent secret leaves its key out of params altogether, while a present but empty one is
    // still stored. The copy in params is covered by the wipe guard in BuildRpcRequest.
    if (secret) {
        params[name] = *secret;
        util::SecureWipe(*secret);
    }
}

// ---- parameter builders, one per shape of command line ----

void NoParams(const CommandWords&, json&) {}

// The JSON key comes from the row, so one builder serves "txid", "payment_code" and "hex"
// commands. The text goes through unchecked.
void StringWord1(const CommandWords& words, json& params) {
    params[std::string(words.row().param)] = words.Required(1);
}

void GetBlock(const CommandWords& words, json& params) {
    const std::string& target = words.Required(1);
    // "123" becomes height 123; "12ab" and "-5" both become hash text, since one character that is
    // no digit is enough.
    if (IsDecimalDigits(target)) {
        params["height"] = UnsignedUll(target);
    } else {
        params["hash"] = target;
    }
    // The search starts after the target, so word 1 is never read as a flag as well.
    if (const auto verbosity = words.LastFlagFrom("--verbosity=", 2)) {
        params["verbosity"] = Signed(*verbosity);
    }
}

void SendToAddress(const CommandWords& words, json& params) {
    if (words.count() < 2) {
        words.Fail();
    }
    params["address"] = words.Word(1);
    params["amount"] = words.Word(2);  // the node parses the amount text itself
    // Words 1 and 2 are taken by position, so the flag counts only after them.
    if (const auto fee_rate = words.LastFlagFrom("--fee-rate=", 3)) {
        params["fee_rate"] = UnsignedUll(*fee_rate);
    }
}

void ListTransactions(const CommandWords& words, json& params) {
    // Without a count the key is left out; no default is sent in its place.
    if (words.Has(1)) {
        params["count"] = Signed(words.Word(1));
    }
}

void CreateWallet(const CommandWords& words, json& params) {
    // Tested before any secret is read, so a missing path fails without asking for a passphrase.
    const auto wallet_path = words.Flag("--wallet-path=");
    if (!wallet_path) {
        words.Fail();
    }
    params["wallet_path"] = *wallet_path;
    // Secrets from standard input are read as consecutive lines in this order.
    std::optional<std::string> passphrase = ResolveSecretInput(words.args(), kWalletPassphrase, true, true);
    // Stored before the next secret is read: if that read throws, the passphrase is already in
    // params, where the guard in BuildRpcRequest wipes it.
    PutSecret(params, "passphrase", passphrase);
    if (const auto name = words.Flag("--wallet-name=")) {
        params["wallet_name"] = *name;
    }
    std::optional<std::string> mnemonic = ResolveSecretInput(words.args(), kMnemonic, false, false);
    PutSecret(params, "mnemonic", mnemonic);
    std::optional<std::string> mnemonic_passphrase =
        ResolveSecretInput(words.args(), kMnemonicPassphrase, false, false);
    PutSecret(params, "mnemonic_passphrase", mnemonic_passphrase);
}

void LoadWallet(const CommandWords& words, json& params) {
    const auto path = words.Flag("--path=");
    if (!path) {
        words.Fail();
    }
    params["path"] = *path;
    // Unlike in CreateWallet the passphrase may be absent here, and then params carries only the
    // path.
    std::optional<std::string> passphrase = ResolveSecretInput(words.args(), kWalletPassphrase, false, false);
    PutSecret(params, "passphrase", passphrase);
}

void BackupWallet(const CommandWords& words, json& params) {
    const auto destination = words.Flag("--destination=");
    if (!destination) {
        words.Fail();
    }
    params["destination"] = *destination;
}

void RequiredPassphrase(const CommandWords& words, json& params) {
    std::optional<std::string> passphrase = ResolveSecretInput(words.args(), kWalletPassphrase, true, true);
    PutSecret(params, "passphrase", passphrase);
}

// Every word after the command, flags included.
void AddressList(const CommandWords& words, json& params) {
    // Called only for its usage error; the returned word is not needed.
    words.Required(1);
    // The +1 skips the command itself.
    params["addresses"] = std::vector<std::string>(words.args().begin() + 1, words.args().end());
}

void ImportAddress(const CommandWords& words, json& params) {
    params["address"] = words.Required(1);
    // Always sent, true by default. The flag is looked for from word 2 because word 1 is the
    // address.
    params["rescan"] = !words.ExactFrom("--no-rescan", 2);
}

void Generate(const CommandWords& words, json& params) {
    // A missing count means one block. Zero and negative counts pass through, as only the parse is
    // checked.
    params["blocks"] = words.Has(1) ? Signed(words.Word(1)) : int64_t{1};
}

void GenerateToAddress(const CommandWords& words, json& params) {
    if (words.count() < 2) {
        words.Fail();
    }
    params["blocks"] = Signed(words.Word(1));
    params["address"] = words.Word(2);
}

void GetBlockTemplate(const CommandWords& words, json& params) {
    if (const auto address = words.Flag("--address=")) {
        params["address"] = *address;
    }
}

void EstimateSmartFee(const CommandWords& words, json& params) {
    params["target_blocks"] = UnsignedUl(words.Required(1));
}

// The flag's value when the flag occurs (even empty), else word 1; empty or absent is a usage
// error.
std::string FlagOrWord1(const CommandWords& words, std::string_view prefix) {
    // The flag wins over word 1 wherever it stands. With "7 --id=" the text is empty, and the call
    // fails rather than falling back to "7".
    std::optional<std::string> text = words.Flag(prefix);
    if (!text && words.Has(1)) {
        text = words.Word(1);
    }
    if (!text || text->empty()) {
        words.Fail();
    }
    return *text;
}

void AddNode(const CommandWords& words, json& params) { params["address"] = FlagOrWord1(words, "--address="); }

void DisconnectNode(const CommandWords& words, json& params) {
    params["id"] = UnsignedUll(FlagOrWord1(words, "--id="));
}

void CreateRawTransaction(const CommandWords& words, json& params) {
    const auto inputs = words.Flag("--inputs=");
    const auto outputs = words.Flag("--outputs=");
    // Both flags must be there before either is parsed, so a missing one gives the usage error,
    // not a JSON error.
    if (!inputs || !outputs) {
        words.Fail();
    }
    try {
        // Only the syntax is checked: any valid JSON value is passed on, whatever its shape.
        params["inputs"] = json::parse(*inputs);
        params["outputs"] = json::parse(*outputs);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("failed to parse inputs/outputs JSON: ") + e.what());
    }
    if (const auto lock_time = words.Flag("--locktime=")) {
        // Outside the try block, so a bad number keeps the parser's own message.
        params["lock_time"] = UnsignedUl(*lock_time);
    }
}

// clang-format off
constexpr std::array kCommands = {
    CommandRow{"getblockchaininfo", "getblockchaininfo", NoParams, "", ""},
    CommandRow{"getpqinfo", "getpqinfo", NoParams, "", ""},
    CommandRow{"getnetworkinfo", "getnetworkinfo", NoParams, "", ""},
    CommandRow{"getblockcount", "getblockcount", NoParams, "", ""},
    CommandRow{"getbestblockhash", "getbestblockhash", NoParams, "", ""},
    CommandRow{"getmempoolinfo", "getmempoolinfo", NoParams, "", ""},
    CommandRow{"getrawmempool", "getrawmempool", NoParams, "", ""},
    CommandRow{"getmininginfo", "getmininginfo", NoParams, "", ""},
    CommandRow{"getpeerinfo", "getpeerinfo", NoParams, "", ""},
    CommandRow{"listutxos", "listutxos", NoParams, "", ""},
    CommandRow{"getaddednodeinfo", "getaddednodeinfo", NoParams, "", ""},
    CommandRow{"listdnsseeds", "listdnsseeds", NoParams, "", ""},
    CommandRow{"refreshdnsseeds", "refreshdnsseeds", NoParams, "", ""},
    CommandRow{"health", "gethealth", NoParams, "", ""},
    CommandRow{"getblock", "getblock", GetBlock, "", "getblock requires hash or height"},
    CommandRow{"getmempoolentry", "getmempoolentry", StringWord1, "txid", "getmempoolentry requires <txid>"},
    CommandRow{"getnewaddress", "getnewaddress", NoParams, "", ""},
    CommandRow{"getpaymentcode", "getpaymentcode", NoParams, "", ""},
    CommandRow{"validatepaymentcode", "validatepaymentcode", StringWord1, "payment_code", "validatepaymentcode requires <code>"},
    CommandRow{"resolvepaymentcode", "resolvepaymentcode", StringWord1, "payment_code", "resolvepaymentcode requires <code>"},
    CommandRow{"sendtoaddress", "sendtoaddress", SendToAddress, "", "sendtoaddress requires <address> <amount>"},
    CommandRow{"getwalletinfo", "getwalletinfo", NoParams, "", ""},
    CommandRow{"listaddresses", "listaddresses", NoParams, "", ""},
    CommandRow{"listwatchonly", "listwatchonly", NoParams, "", ""},
    CommandRow{"listtransactions", "listtransactions", ListTransactions, "", ""},
    CommandRow{"createwallet", "createwallet", CreateWallet, "", "createwallet requires --wallet-path"},
    CommandRow{"loadwallet", "loadwallet", LoadWallet, "", "loadwallet requires --path"},
    CommandRow{"backupwallet", "backupwallet", BackupWallet, "", "backupwallet requires --destination"},
    CommandRow{"encryptwallet", "encryptwallet", RequiredPassphrase, "", ""},
    CommandRow{"walletlock", "walletlock", NoParams, "", ""},
    CommandRow{"walletpassphrase", "walletpassphrase", RequiredPassphrase, "", ""},
    CommandRow{"forgetaddresses", "forgetaddresses", AddressList, "", "forgetaddresses requires at least one address"},
    CommandRow{"importaddress", "importaddress", ImportAddress, "", "importaddress requires <address>"},
    CommandRow{"removewatchonly", "removewatchonly", AddressList, "", "removewatchonly requires at least one address"},
    CommandRow{"generate", "generate", Generate, "", ""},
    CommandRow{"generatetoaddress", "generatetoaddress", GenerateToAddress, "", "generatetoaddress requires <blocks> <address>"},
    CommandRow{"getblocktemplate", "getblocktemplate", GetBlockTemplate, "", ""},
    CommandRow{"submitblock", "submitblock", StringWord1, "hex", "submitblock requires <hex>"},
    CommandRow{"estimatesmartfee", "estimatesmartfee", EstimateSmartFee, "", "estimatesmartfee requires <target_blocks>"},
    CommandRow{"decoderawtransaction", "decoderawtransaction", StringWord1, "hex", "decoderawtransaction requires <hex>"},
    CommandRow{"sendrawtransaction", "sendrawtransaction", StringWord1, "hex", "sendrawtransaction requires <hex>"},
    CommandRow{"addnode", "addnode", AddNode, "", "addnode requires <address[:port]> or --address=<address[:port]>"},
    CommandRow{"disconnectnode", "disconnectnode", DisconnectNode, "", "disconnectnode requires <id> or --id=<id>"},
    CommandRow{"createrawtransaction", "createrawtransaction", CreateRawTransaction, "", "createrawtransaction requires --inputs=<json> and --outputs=<json>"},
};
// clang-format on

const CommandRow* FindCommand(std::string_view command) {
    for (const CommandRow& row : kCommands) {
        if (row.command == command) {
            // Points into the constant table, so it stays valid for the whole run.
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

nlohmann::json BuildRpcRequest(const CliOptions& options) {
    // Guards front() below and the count() subtraction in CommandWords.
    if (options.args.empty()) {
        throw std::runtime_error("missing command");
    }
    const std::string& command = options.args.front();
    const CommandRow* row = FindCommand(command);
    if (row == nullptr) {
        throw std::runtime_error("unknown command: " + command);
    }
    // Starts as an object because a default json value is null, and commands without parameters
    // must still send {}. It has to be declared before the wipe guard so that it is destroyed
    // after it.
    json params = json::object();
    // Wipes any secret already placed when a later word fails; after the move below it holds nothing.
    const util::ScopedJsonWipe wipe_params(params);
    // The temporary CommandWords lives until this call returns, which is as long as the builder
    // needs it.
    row->build(CommandWords(options.args, *row), params);
    return MakeRpcRequest(std::string(row->method), std::move(params));
}

}  // namespace brivane::cli
