// Run by page-in-chromium.sh in a page that holds the report's page in an
// iframe of the width to test (its own viewport, so its media queries
// apply): what the browser drew there, written into the outer page as JSON
// for the check to read from its DOM.
function measure(frame) {
  var document = frame.contentDocument;
  var getComputedStyle = frame.contentWindow.getComputedStyle;
  var out = { width: document.documentElement.clientWidth, charts: [], overflow: [] };
  var figures = document.querySelectorAll("figure");
  for (var f = 0; f < figures.length; ++f) {
    var fig = figures[f];
    var svg = fig.querySelector("svg");
    var caption = fig.querySelector("figcaption");
    var scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    var texts = svg.querySelectorAll("text");
    var chart = { title: caption ? caption.textContent : "", axis: [], small: [], overlaps: [],
                  texts: texts.length };
    var boxes = [];
    for (var i = 0; i < texts.length; ++i) {
      var t = texts[i];
      if (t.getAttribute("class") === "axis") chart.axis.push(t.textContent);
      var px = parseFloat(getComputedStyle(t).fontSize) * scale;
      if (px < 7.5) chart.small.push([t.textContent, px]);
      boxes.push(t.getBoundingClientRect());
    }
    for (var a = 0; a < boxes.length; ++a)
      for (var b = a + 1; b < boxes.length; ++b) {
        var p = boxes[a], q = boxes[b];
        // Half a pixel of touching is no overlap.
        if (p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 &&
            q.top < p.bottom - 0.5)
          chart.overlaps.push([texts[a].textContent, texts[b].textContent]);
      }
    out.charts.push(chart);
  }
  var all = document.body.querySelectorAll("*");
  for (var e = 0; e < all.length; ++e) {
    var el = all[e];
    if (el.closest(".scroll") && !el.classList.contains("scroll")) continue;
    if (el.tagName === "SCRIPT") continue;
    var r = el.getBoundingClientRect();
    if (r.right > out.width + 0.5 || r.left < -0.5)
      out.overflow.push(el.tagName + " " + (el.textContent || "").slice(0, 40));
  }
  out.scrollWidth = document.documentElement.scrollWidth;
  var pre = window.document.createElement("pre");
  pre.id = "measured";
  pre.textContent = JSON.stringify(out);
  window.document.body.appendChild(pre);
}
