// One search made of consecutive search calls, shown as its steps.
import { Check, Loader2, Search } from "lucide-react";
import type { ToolCallPart } from "../chat/types";
import { formatCount, searchSourcesLabel, searchSteps } from "../chat/search_steps";

export function SearchGroup({ calls }: { calls: ToolCallPart[] }) {
  const steps = searchSteps(calls);
  const sources = searchSourcesLabel(calls);
  return (
    <div className="search-group" data-sources={sources.join(",")}>
      <div className="search-head">
        <Search size={14} aria-hidden />
        <span>{sources.join(" · ")}</span>
      </div>
      <ol className="search-steps">
        {steps.map((step) => (
          <li key={step.id} className={`search-step ${step.state}`} data-step={step.id}>
            {step.state === "running" ? <Loader2 size={12} className="spin" /> : <Check size={12} />}
            <span className="step-text">{step.text}</span>
            {step.detail && <span className="muted"> {step.detail}</span>}
            {step.badges && step.badges.length > 0 && (
              <span className="badges">
                {step.badges.map((b) => (
                  <span key={b.label} className="badge grey">
                    {b.label} {formatCount(b.count)}
                  </span>
                ))}
              </span>
            )}
          </li>
        ))}
      </ol>
    </div>
  );
}
