#include "vesk/internal/document.h"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>
#include <myhtml/token.h>
#include <myhtml/tree.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vesk {

namespace {

myhtml_tree_node_t* nodeOf(const void* p) {
  return static_cast<myhtml_tree_node_t*>(const_cast<void*>(p));
}

Error statusError(const char* what, mystatus_t status) {
  return Error::New(std::string(what) + " (status " + std::to_string(status) + ")");
}

// The next node after `node` in document order within the subtree of `root`,
// or null at its end. Iterative, so that deeply nested pages cannot exhaust
// the stack.
myhtml_tree_node_t* nextInOrder(myhtml_tree_node_t* node, myhtml_tree_node_t* root) {
  if (myhtml_tree_node_t* child = myhtml_node_child(node)) return child;
  while (node != nullptr && node != root) {
    if (myhtml_tree_node_t* next = myhtml_node_next(node)) return next;
    node = myhtml_node_parent(node);
  }
  return nullptr;
}

bool isElement(myhtml_tree_node_t* node) {
  switch (myhtml_node_tag_id(node)) {
    case MyHTML_TAG__UNDEF:
    case MyHTML_TAG__TEXT:
    case MyHTML_TAG__COMMENT:
    case MyHTML_TAG__DOCTYPE:
      return false;
    default:
      return true;
  }
}

mystatus_t appendSerialized(const char* data, size_t len, void* ctx) {
  static_cast<std::string*>(ctx)->append(data, len);
  return MyCORE_STATUS_OK;
}

// The parser's scope checks walk the stack of open elements for each start
// tag, so a page of n nested elements costs n^2 steps: 100k nested divs take
// minutes. Browsers cap the depth of the tree their parser builds; so do we,
// at the depth a widely used engine chose. Real pages stay far below it and
// parse exactly as without the cap.
constexpr size_t kMaxTreeDepth = 512;

// Elements that have no end tag, so they never stay on the stack.
bool isVoid(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_AREA:
    case MyHTML_TAG_BASE:
    case MyHTML_TAG_BR:
    case MyHTML_TAG_COL:
    case MyHTML_TAG_EMBED:
    case MyHTML_TAG_HR:
    case MyHTML_TAG_IMG:
    case MyHTML_TAG_INPUT:
    case MyHTML_TAG_KEYGEN:
    case MyHTML_TAG_LINK:
    case MyHTML_TAG_META:
    case MyHTML_TAG_PARAM:
    case MyHTML_TAG_SOURCE:
    case MyHTML_TAG_TRACK:
    case MyHTML_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Elements whose closing changes how the parser reads what follows (the
// insertion mode, the template contents). These close only by the page's own
// tags; they also bound the parser's scope checks, so they cost no n^2 time.
bool shapesInsertionMode(myhtml_tree_node_t* node) {
  if (myhtml_node_namespace(node) != MyHTML_NAMESPACE_HTML) return false;
  switch (myhtml_node_tag_id(node)) {
    case MyHTML_TAG_HTML:
    case MyHTML_TAG_HEAD:
    case MyHTML_TAG_BODY:
    case MyHTML_TAG_FRAMESET:
    case MyHTML_TAG_TEMPLATE:
    case MyHTML_TAG_TABLE:
    case MyHTML_TAG_CAPTION:
    case MyHTML_TAG_COLGROUP:
    case MyHTML_TAG_TBODY:
    case MyHTML_TAG_THEAD:
    case MyHTML_TAG_TFOOT:
    case MyHTML_TAG_TR:
    case MyHTML_TAG_TD:
    case MyHTML_TAG_TH:
    case MyHTML_TAG_SELECT:
      return true;
    default:
      return false;
  }
}

// Closes `node`'s entries in the list of active formatting elements, as its
// end tag would, so that the next start tag does not open it again. Searches
// from the end only back to the last marker: the list holds a marker for each
// open template or cell, and a page may nest those without bound.
void forgetFormatting(myhtml_tree_t* tree, myhtml_tree_node_t* node) {
  if (myhtml_node_namespace(node) != MyHTML_NAMESPACE_HTML) return;
  switch (myhtml_node_tag_id(node)) {
    case MyHTML_TAG_APPLET:
    case MyHTML_TAG_MARQUEE:
    case MyHTML_TAG_OBJECT:
      myhtml_tree_active_formatting_up_to_last_marker(tree);
      return;
    default:
      break;
  }
  myhtml_tree_list_t* formatting = tree->active_formatting;
  for (size_t i = formatting->length; i > 0; i--) {
    myhtml_tree_node_t* entry = formatting->list[i - 1];
    if (myhtml_tree_active_formatting_is_marker(tree, entry)) return;
    if (entry == node) {
      myhtml_tree_active_formatting_remove_by_index(tree, i - 1);
      return;
    }
  }
}

// The parser keeps every token and every node of a page, about 110 bytes
// each whatever their length, so a page of tiny pieces costs many times its
// size. The budget counts both as the parse goes; once it is spent, the next
// token is turned into a comment, whose insertion switches the tokenizer to
// the plain-text state of <plaintext>: the rest of the page becomes one text
// run, read at the cost of its bytes. The page is refused, so how its tail
// was read does not matter.
struct ParseBudget {
  size_t max = 0;  // tokens and nodes allowed; 0: no limit
  size_t used = 0;
  bool spent() const { return max != 0 && used > max; }
};

void countNode(myhtml_tree_t* tree, myhtml_tree_node_t* node, void* ctx) {
  (void)node;
  auto* budget = static_cast<ParseBudget*>(ctx);
  ++budget->used;
  // Set while the tree builder runs, after it has chosen the tokenizer's
  // next state for this token.
  if (budget->spent()) tree->state_of_builder = MyHTML_TOKENIZER_STATE_PLAINTEXT;
}

// Runs before the tree builder takes each token. Counts it against the
// budget (ctx). Then, a start tag that would open an element below the depth
// cap first closes the current element, as its end tag would: the new element
// becomes its sibling, so everything nested deeper than the cap is laid out
// side by side at the cap.
void* beforeToken(myhtml_tree_t* tree, myhtml_token_node_t* token, void* ctx) {
  auto* budget = static_cast<ParseBudget*>(ctx);
  ++budget->used;
  if (budget->spent()) {
    // A comment is inserted in every insertion mode, so its node reaches
    // countNode, which stops the tokenizer.
    if (token->tag_id != MyHTML_TAG__END_OF_FILE) {
      token->tag_id = MyHTML_TAG__COMMENT;
      token->type = static_cast<myhtml_token_type>(
          token->type & ~(MyHTML_TOKEN_TYPE_CLOSE | MyHTML_TOKEN_TYPE_CLOSE_SELF));
    }
    return ctx;
  }
  myhtml_tree_list_t* open = tree->open_elements;
  if (open->length < kMaxTreeDepth || myhtml_token_node_is_close(token)) return ctx;
  switch (myhtml_tag_id_t tag = myhtml_token_node_tag_id(token)) {
    case MyHTML_TAG__UNDEF:
    case MyHTML_TAG__TEXT:
    case MyHTML_TAG__COMMENT:
    case MyHTML_TAG__DOCTYPE:
    case MyHTML_TAG__END_OF_FILE:
      return ctx;
    default:
      if (isVoid(tag)) return ctx;
  }
  myhtml_tree_node_t* current = open->list[open->length - 1];
  if (shapesInsertionMode(current)) return ctx;
  myhtml_tree_open_elements_pop(tree);
  forgetFormatting(tree, current);
  return ctx;
}

}  // namespace

struct Document::Rep {
  ~Rep() {
    for (auto& [text, list] : selectors) {
      mycss_selectors_list_destroy(mycss_entry_selectors(cssEntry), list, true);
    }
    if (finder != nullptr) modest_finder_destroy(finder, true);
    if (cssEntry != nullptr) mycss_entry_destroy(cssEntry, true);
    if (css != nullptr) mycss_destroy(css, true);
    if (tree != nullptr) myhtml_tree_destroy(tree);
    if (html != nullptr) myhtml_destroy(html);
  }

  // The compiled form of `selector`, compiled on first use and kept.
  Error compile(std::string_view selector, mycss_selectors_list_t** out) {
    std::string key(selector);
    if (auto it = selectors.find(key); it != selectors.end()) {
      *out = it->second;
      return {};
    }
    mystatus_t status = MyCORE_STATUS_OK;
    mycss_selectors_list_t* list =
        mycss_selectors_parse(mycss_entry_selectors(cssEntry), MyENCODING_UTF_8, selector.data(),
                              selector.size(), &status);
    if (list == nullptr) return statusError("cannot compile selector", status);
    if ((list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) != 0) {
      mycss_selectors_list_destroy(mycss_entry_selectors(cssEntry), list, true);
      return Error::New("bad selector: " + key);
    }
    selectors.emplace(std::move(key), list);
    *out = list;
    return {};
  }

  // The nodes at or below `scope` that match `selector`. Modest hands back the
  // matches grouped by selector of the list, so callers restore document
  // order themselves.
  Error find(myhtml_tree_node_t* scope, std::string_view selector,
             std::unordered_set<myhtml_tree_node_t*>* found) {
    mycss_selectors_list_t* list = nullptr;
    if (Error err = compile(selector, &list)) return err;
    myhtml_collection_t* collection = nullptr;
    mystatus_t status = modest_finder_by_selectors_list(finder, scope, list, &collection);
    if (collection != nullptr) {
      found->insert(collection->list, collection->list + collection->length);
      myhtml_collection_destroy(collection);
    }
    if (status != MyCORE_STATUS_OK) return statusError("selector search failed", status);
    return {};
  }

  myhtml_t* html = nullptr;
  myhtml_tree_t* tree = nullptr;
  mycss_t* css = nullptr;
  mycss_entry_t* cssEntry = nullptr;
  modest_finder_t* finder = nullptr;
  std::unordered_map<std::string, mycss_selectors_list_t*> selectors;
  ParseBudget budget;  // the parser's callbacks point here
};

Document::Document(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Document::~Document() = default;

Error Document::Parse(std::string_view html, std::unique_ptr<Document>* doc, size_t maxPieces) {
  auto rep = std::make_unique<Rep>();
  // Each document gets its own parser objects: nothing is shared between
  // threads, and a document may outlive the thread that parsed it.
  rep->html = myhtml_create();
  if (rep->html == nullptr) return Error::New("cannot create HTML parser");
  mystatus_t status = myhtml_init(rep->html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  if (status != MyCORE_STATUS_OK) return statusError("cannot initialise HTML parser", status);
  rep->tree = myhtml_tree_create();
  if (rep->tree == nullptr) return Error::New("cannot create HTML tree");
  status = myhtml_tree_init(rep->tree, rep->html);
  if (status != MyCORE_STATUS_OK) return statusError("cannot initialise HTML tree", status);
  rep->budget.max = maxPieces;
  myhtml_callback_before_token_done_set(rep->tree, beforeToken, &rep->budget);
  myhtml_callback_tree_node_insert_set(rep->tree, countNode, &rep->budget);
  status = myhtml_parse(rep->tree, MyENCODING_UTF_8, html.data(), html.size());
  if (status != MyCORE_STATUS_OK) return statusError("cannot parse page", status);
  if (rep->budget.spent()) {
    return Error::New(Error::Kind::kTooLarge, "page has more than " + std::to_string(maxPieces) +
                                                  " tags, runs of text and elements");
  }
  // The page's quirks mode shaped the tree; it must not also make Modest fold
  // case in id and class selectors: "#contents_outline" means that id exactly.
  rep->tree->compat_mode = MyHTML_TREE_COMPAT_MODE_NO_QUIRKS;

  rep->css = mycss_create();
  if (rep->css == nullptr) return Error::New("cannot create CSS parser");
  status = mycss_init(rep->css);
  if (status != MyCORE_STATUS_OK) return statusError("cannot initialise CSS parser", status);
  rep->cssEntry = mycss_entry_create();
  if (rep->cssEntry == nullptr) return Error::New("cannot create CSS entry");
  status = mycss_entry_init(rep->css, rep->cssEntry);
  if (status != MyCORE_STATUS_OK) return statusError("cannot initialise CSS entry", status);
  rep->finder = modest_finder_create_simple();
  if (rep->finder == nullptr) return Error::New("cannot create selector finder");

  doc->reset(new Document(std::move(rep)));
  return {};
}

Error Document::Select(std::string_view selector, std::vector<Element>* out) const {
  out->clear();
  myhtml_tree_node_t* root = myhtml_tree_get_document(rep_->tree);
  std::unordered_set<myhtml_tree_node_t*> found;
  if (Error err = rep_->find(root, selector, &found)) return err;
  if (found.empty()) return {};
  for (myhtml_tree_node_t* n = nextInOrder(root, root); n != nullptr; n = nextInOrder(n, root)) {
    if (found.count(n) != 0 && isElement(n)) out->push_back(Element(n));
  }
  return {};
}

Error Document::SelectChildren(Element parent, std::string_view selector,
                               std::vector<Element>* out) const {
  out->clear();
  myhtml_tree_node_t* scope = nodeOf(parent.node_);
  std::unordered_set<myhtml_tree_node_t*> found;
  if (Error err = rep_->find(scope, selector, &found)) return err;
  for (myhtml_tree_node_t* n = myhtml_node_child(scope); n != nullptr; n = myhtml_node_next(n)) {
    if (found.count(n) != 0 && isElement(n)) out->push_back(Element(n));
  }
  return {};
}

Error Document::Matches(Element e, std::string_view selector, bool* match) const {
  myhtml_tree_node_t* node = nodeOf(e.node_);
  std::unordered_set<myhtml_tree_node_t*> found;
  Error err = rep_->find(node, selector, &found);
  *match = err.ok() && found.count(node) != 0;
  return err;
}

std::string Document::TextContent(Element e) const {
  std::string text;
  myhtml_tree_node_t* root = nodeOf(e.node_);
  for (myhtml_tree_node_t* n = nextInOrder(root, root); n != nullptr; n = nextInOrder(n, root)) {
    if (myhtml_node_tag_id(n) != MyHTML_TAG__TEXT) continue;
    size_t len = 0;
    if (const char* data = myhtml_node_text(n, &len); data != nullptr) text.append(data, len);
  }
  return text;
}

Error Document::Serialize(std::string* out) const {
  out->clear();
  // Serializing the document node yields exactly its children's markup.
  mystatus_t status = myhtml_serialization_tree_callback(myhtml_tree_get_document(rep_->tree),
                                                         appendSerialized, out);
  if (status != MyCORE_STATUS_OK) return statusError("cannot serialize page", status);
  return {};
}

}  // namespace vesk
