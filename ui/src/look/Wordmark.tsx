export interface WordmarkProps {
  registered?: boolean;
  className?: string;
}

export function Wordmark({ registered = true, className }: WordmarkProps) {
  return (
    <span className={className ? `wordmark ${className}` : "wordmark"}>
      <svg className="wordmark__svg" viewBox="0 -2 956 104" aria-hidden="true" focusable="false">
        <g className="logo__ink">
          <path d="M39 7a32 43 0 1 0 0 86a32 43 0 1 0 0-86Z" />
          <path d="M99 7v56a32 30 0 0 0 64 0V7" />
          <path d="M223 7a32 43 0 1 0 0 86a32 43 0 1 0 0-86Z" />
          <path d="M283 93V7h37a21.5 21.5 0 0 1 0 43h-37M316 50l31 43" />
          <path d="M439 7h-64v86h64M375 50h54" />
          <path d="M467 7v86h64" />
          <path d="M592 7l32 86" />
          <path d="M684 7v86" />
          <path d="M776 7h24a40 43 0 0 1 0 86h-24Z" />
          <path d="M868 7v56a32 30 0 0 0 64 0V7" />
        </g>
        <g className="logo__blue">
          <path d="M52 72l19 21" />
          <path d="M624 93l32-86" />
        </g>
        <g className="logo__blue-fill">
          <circle cx="39" cy="50" r="7.5" />
          <circle cx="223" cy="50" r="7.5" />
        </g>
        <g className="logo__green">
          <path d="M684 7h64M684 50h54M684 93h64" />
        </g>
        {registered && (
          <g className="logo__reg">
            <circle cx="552" cy="16" r="11" />
            <path d="M548 22v-12h5a3 3 0 0 1 0 6h-5M552.5 16l3.5 6" />
          </g>
        )}
      </svg>
      <span className="visually-hidden">{registered ? "Quorel® Vedu" : "Quorel Vedu"}</span>
    </span>
  );
}

export function Brand() {
  return (
    <div className="brand">
      <Wordmark />
    </div>
  );
}
