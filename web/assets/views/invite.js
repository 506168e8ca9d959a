// An invitation to join a household.
import { signedInUser, updateUser } from "../backend.js";
import { h } from "../dom.js";
import { navigate } from "../router.js";
import { card, empty, pageHeader } from "./parts.js";

export function inviteView({ params }) {
  const code = params.code;
  if (!/^[0-9A-Fa-f]{64}$/.test(code)) return { title: "Invitation", node: h("div", {}, pageHeader("Invitation"), card(null, empty("This invitation link is not complete."))) };
  const joined = signedInUser()?.household === code.toLowerCase();
  const join = () => {
    updateUser({ household: code.toLowerCase() });
    navigate("/", { replace: true });
  };
  return {
    title: "Invitation",
    node: h(
      "div",
      {},
      pageHeader("You're invited", "Someone wants to plan with you."),
      card(
        null,
        h("p", { text: joined ? "You are already a member of this household." : "Join the household to share its calendar, tasks and courses." }),
        h("div", { class: "row end" }, joined ? null : h("button", { type: "button", class: "button primary", text: "Join household", onclick: join })),
      ),
    ),
  };
}
